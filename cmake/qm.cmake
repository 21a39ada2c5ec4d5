# The helpers every component's CMakeLists.txt is written with.

# Precompiled headers (g++ only; the clang builds and the lint read the headers as they are).
# Two are built, each once in a target of its own: the standard library and fmt (common.hpp)
# for every library and program, and that with GoogleTest and GoogleMock (tests.hpp) for the
# tests. A target reuses the one of its kind; both owners are compiled with the flags of every
# other target of ours, which a reused header needs.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  option(QM_PCH "Precompile the common headers" ON)
else()
  set(QM_PCH OFF)
endif()
set(QM_PCH_DIR ${CMAKE_CURRENT_LIST_DIR}/pch)

# Test binaries compile their sources a few at a time in one unit (a unity build): the headers
# and the templates they share are then compiled once for the batch. A source that cannot share
# a unit with its neighbours (names of its own that clash with theirs) sets the source property
# SKIP_UNITY_BUILD_INCLUSION.
option(QM_UNITY_TESTS "Compile the test sources in batches" ON)

# qm_precompiled(TARGET common|tests): the target reuses the precompiled header of that kind,
# unless it is in QM_PCH_SKIP (targets with flags of their own, which set up their own header).
function(qm_precompiled target kind)
  if(NOT QM_PCH OR target IN_LIST QM_PCH_SKIP)
    return()
  endif()
  if(NOT TARGET qm_pch_${kind})
    add_library(qm_pch_${kind} OBJECT ${QM_PCH_DIR}/pch.cpp)
    target_link_libraries(qm_pch_${kind} PRIVATE fmt::fmt)
    if(kind STREQUAL "tests")
      target_link_libraries(qm_pch_${kind} PRIVATE GTest::gmock GTest::gtest)
    endif()
    qm_warnings(qm_pch_${kind})
    target_precompile_headers(qm_pch_${kind} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${QM_PCH_DIR}/${kind}.hpp>)
  endif()
  # fmt's headers read FMT_SHARED, which the header was built with.
  target_link_libraries(${target} PRIVATE fmt::fmt)
  target_precompile_headers(${target} REUSE_FROM qm_pch_${kind})
endfunction()

# The include root of a library: a directory in the build tree holding only a link named `as`
# (a component, or a component's folder such as qm-hub/net) to `dir`, so that "qm-x/..." reaches
# exactly the libraries a target links and nothing else under src/.
function(qm_include_root out name as dir)
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  if(NOT EXISTS ${root}/${as})
    get_filename_component(parent ${root}/${as} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${dir} ${root}/${as} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# qm_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [INCLUDE_AS <path> DIR <dir>]): a
# static library. DEPS are what its headers need (exported); PRIVATE_DEPS are used by its sources
# alone. Its headers are included as "<component>/..." (or "<INCLUDE_AS>/..." for the folder DIR).
function(qm_library name)
  cmake_parse_arguments(L "" "INCLUDE_AS;DIR" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT L_INCLUDE_AS)
    get_filename_component(L_INCLUDE_AS ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(L_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  qm_include_root(root ${name} ${L_INCLUDE_AS} ${L_DIR})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  qm_warnings(${name})
  qm_precompiled(${name} common)
endfunction()

# qm_program(NAME SOURCES ... [DEPS ...]): an executable of ours (a program or a test helper).
function(qm_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  qm_warnings(${name})
  # Programs that link GoogleTest (the test desktops' set-up programs) take the tests' header.
  if("GTest::gtest" IN_LIST P_DEPS)
    qm_precompiled(${name} tests)
  else()
    qm_precompiled(${name} common)
  endif()
endfunction()

# qm_component(LIBRARY <name> [DIRS <subdir>...] [DEPS ...] [PRIVATE_DEPS ...] [PROGRAM <name>]
#              [TEST <name> [TESTS <glob>]]): the usual shape of a component. Its sources (the
# .cpp files of its folder and of DIRS, main.cpp aside) are the library; main.cpp, when there,
# is PROGRAM linking it; the tests (TESTS, default tests/*.cpp) are TEST linking it.
function(qm_component)
  cmake_parse_arguments(C "" "LIBRARY;PROGRAM;TEST;TESTS" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(dir IN LISTS C_DIRS)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  qm_library(${C_LIBRARY} SOURCES ${sources} DEPS ${C_DEPS} PRIVATE_DEPS ${C_PRIVATE_DEPS})
  if(C_PROGRAM AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    qm_program(${C_PROGRAM} SOURCES main.cpp DEPS ${C_LIBRARY})
  endif()
  if(C_TEST)
    if(NOT C_TESTS)
      set(C_TESTS tests/*.cpp)
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${C_TESTS})
    if(tests)
      qm_test(${C_TEST} SOURCES ${tests} DEPS ${C_LIBRARY})
    endif()
  endif()
endfunction()

# qm_test(NAME SOURCES ... [DEPS ...] [SUITES <suite>... [TIMEOUT seconds] [ENVIRONMENT ...]]): a
# GoogleTest binary registered with CTest, each case a test of its own. With SUITES, each suite
# is one test instead, named <NAME without _tests>.<suite>, for suites whose cases share one
# costly fixture (an X server, a session bus); a new suite in the sources joins the list.
function(qm_test name)
  if(NOT QM_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;SUITES;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} qm_testsupport GTest::gmock GTest::gtest_main)
  qm_warnings(${name})
  qm_precompiled(${name} tests)
  if(QM_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  # OpenMP's waiting threads sleep instead of spinning: ggml's CPU threads meet at a barrier for
  # every step, and on a machine busy with the other tests spinning waiters took the cores from
  # the thread they waited for (a one-second clip's voice detection took a minute and a half).
  set(env "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR};QM_BINARY_DIR=${PROJECT_BINARY_DIR};OMP_WAIT_POLICY=passive" ${T_ENVIRONMENT})
  if(NOT T_SUITES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ENVIRONMENT "${env}")
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  string(REGEX REPLACE "_tests$" "" prefix ${name})
  foreach(suite IN LISTS T_SUITES)
    add_test(NAME ${prefix}.${suite} COMMAND ${name} --gtest_filter=${suite}.*)
    set_tests_properties(${prefix}.${suite} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  endforeach()
endfunction()

# qm_command_test(NAME COMMAND <command> [args...] [PASS_REGULAR_EXPRESSION <re>]
#                 [WORKING_DIRECTORY <dir>] [TIMEOUT seconds] [ENVIRONMENT ...]): a test that runs one
# command (a tool or a program of ours by target name) and passes when it exits 0, or, with
# PASS_REGULAR_EXPRESSION, when its output matches. Lists in the arguments are expanded.
function(qm_command_test name)
  if(NOT QM_TESTS)
    return()
  endif()
  cmake_parse_arguments(C "" "PASS_REGULAR_EXPRESSION;WORKING_DIRECTORY;TIMEOUT" "COMMAND;ENVIRONMENT" ${ARGN})
  if(C_WORKING_DIRECTORY)
    add_test(NAME ${name} COMMAND ${C_COMMAND} COMMAND_EXPAND_LISTS WORKING_DIRECTORY ${C_WORKING_DIRECTORY})
  else()
    add_test(NAME ${name} COMMAND ${C_COMMAND} COMMAND_EXPAND_LISTS)
  endif()
  if(C_PASS_REGULAR_EXPRESSION)
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${C_PASS_REGULAR_EXPRESSION}")
  endif()
  if(C_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${C_TIMEOUT})
  endif()
  if(C_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${C_ENVIRONMENT}")
  endif()
endfunction()

# qm_node_test(NAME SCRIPT <tests/e2e script> [TIMEOUT seconds] [ENVIRONMENT ...]): an end-to-end
# test run by Node's test runner from tests/e2e (where its packages are installed).
function(qm_node_test name)
  if(NOT QM_TESTS)
    return()
  endif()
  cmake_parse_arguments(N "" "SCRIPT;TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT N_TIMEOUT)
    set(N_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${QM_NODE} --test ${PROJECT_SOURCE_DIR}/tests/e2e/${N_SCRIPT}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/e2e)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${N_TIMEOUT} ENVIRONMENT "${N_ENVIRONMENT}")
endfunction()

# qm_unity_alone(<source>...): test sources with names of their own (helpers, fixtures, constants)
# that other sources of the same test binary define too; they are compiled on their own.
function(qm_unity_alone)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# qm_thread_safety(PREFIX <name> TARGET <target> SOURCES <file>... [FLAGS <flag>...]
#                  [PLANTED <test> <file> <finding> ...]): the lock contracts of a component, proved
# by clang's thread-safety analysis. Each source is read (syntax only, with TARGET's include path
# and the findings as errors) by a test of its own, <PREFIX>.ThreadSafety.<folder>.<stem>, so that
# they spread over the run's jobs; each PLANTED file holds an unguarded access and its test
# <PREFIX>.<test> passes only when clang names <finding>. The prelude stands in for
# std::expected, which clang lacks over libstdc++ 12.
find_program(QM_CLANGXX NAMES clang++)
function(qm_thread_safety)
  if(NOT QM_TESTS)
    return()
  endif()
  cmake_parse_arguments(S "" "PREFIX;TARGET" "SOURCES;FLAGS;PLANTED" ${ARGN})
  if(NOT QM_CLANGXX)
    message(WARNING "clang++ not found: the lock contracts of ${S_TARGET} are not checked")
    return()
  endif()
  # The prelude and the standard headers most sources include are read once, into a precompiled
  # header that every check loads: they were a third of each check's time.
  set(pch ${PROJECT_BINARY_DIR}/thread_safety/prelude.pch)
  if(NOT TARGET qm_thread_safety_pch)
    add_custom_command(OUTPUT ${pch}
      COMMAND ${QM_CLANGXX} -std=c++2b -Wthread-safety -Werror=thread-safety -DFMT_SHARED
              "-I$<JOIN:$<TARGET_PROPERTY:qm_base,INTERFACE_INCLUDE_DIRECTORIES>,;-I>"
              -x c++-header ${PROJECT_SOURCE_DIR}/cmake/thread_safety_prelude.hpp -o ${pch} -MD -MF ${pch}.d
      DEPFILE ${pch}.d
      COMMAND_EXPAND_LISTS
      COMMENT "Precompiling the thread-safety check's prelude")
    add_custom_target(qm_thread_safety_pch ALL DEPENDS ${pch})
  endif()
  set(flags -std=c++2b -fsyntax-only -Wthread-safety -Werror=thread-safety -DFMT_SHARED -include-pch ${pch} ${S_FLAGS})
  # The target's include path and definitions, as its build reads the sources.
  set(includes "$<TARGET_PROPERTY:${S_TARGET},INCLUDE_DIRECTORIES>")
  set(defines "$<TARGET_PROPERTY:${S_TARGET},COMPILE_DEFINITIONS>")
  set(target_flags "-I$<JOIN:${includes},$<SEMICOLON>-I>" "$<$<BOOL:${defines}>:-D$<JOIN:${defines},$<SEMICOLON>-D>>")
  foreach(source ${S_SOURCES})
    get_filename_component(dir ${source} DIRECTORY)
    get_filename_component(dir ${dir} NAME)
    get_filename_component(stem ${source} NAME_WE)
    qm_command_test(${S_PREFIX}.ThreadSafety.${dir}.${stem} COMMAND ${QM_CLANGXX} ${flags} ${target_flags} ${source})
  endforeach()
  while(S_PLANTED)
    list(POP_FRONT S_PLANTED test file finding)
    qm_command_test(${S_PREFIX}.${test} COMMAND ${QM_CLANGXX} ${flags} ${target_flags} ${file}
      PASS_REGULAR_EXPRESSION "${finding}")
  endwhile()
endfunction()
