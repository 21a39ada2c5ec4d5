# Warnings for our own targets only; third-party headers come in as system includes. A result
# dropped on the floor is an error: a failure nobody looks at is a failure reported as success.
function(qm_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion -Wnon-virtual-dtor -Werror=unused-result)
  # GCC 12, optimizing, warns of bounds and sizes inside libstdc++'s own string code once it is
  # inlined into ours (GCC bugs 105329 and 105651: a moved short string, a find with npos); they
  # name no fault of ours and would bury one that is. The sanitizer tests and clang-tidy still
  # watch bounds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endfunction()
