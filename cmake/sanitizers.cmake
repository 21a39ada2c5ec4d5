if(QM_SANITIZE)
  set(QM_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${QM_SAN_FLAGS})
  # Line tables are all a sanitizer's report needs (function, file and line of each frame); full
  # debug information would cost a third more compile and link time in the test build.
  add_compile_options(-g1)
  add_link_options(${QM_SAN_FLAGS})
  # The test programs start some two thousand times a run: linked at a fixed address, a start has no
  # millions of relative relocations to apply (about half of a sanitized start's time). Programs only:
  # the test plug-ins are shared objects.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()

# The fuzz build: clang, every library instrumented for libFuzzer; only the fuzzers link the
# fuzzer's main.
if(QM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QM_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  set(QM_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${QM_FUZZ_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

# qm_fuzzer(NAME SOURCE DEPS ...): a libFuzzer target (built only in the fuzz build).
function(qm_fuzzer name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  qm_warnings(${name})
endfunction()
