# The include root of the component whose CMakeLists.txt is being read: a directory in the build
# tree holding only a link named after the component, so that "qm-x/..." reaches exactly the
# components a target links and nothing else under src/.
function(qm_component_include_root out)
  get_filename_component(component ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${component})
  if(NOT EXISTS ${root}/${component})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${component} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# qm_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...]): a static library of one component.
# DEPS are what its headers need (exported); PRIVATE_DEPS are used by its sources alone.
function(qm_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  qm_component_include_root(root)
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  if(L_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${L_PRIVATE_DEPS})
  endif()
  qm_warnings(${name})
endfunction()

# qm_test(NAME SOURCES ... [DEPS ...]): a GoogleTest binary registered with CTest.
function(qm_test name)
  if(NOT QM_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} qm_testsupport GTest::gmock GTest::gtest_main)
  qm_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR};QM_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
