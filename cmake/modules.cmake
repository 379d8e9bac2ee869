# linkhost_module(NAME SOURCES... DEPS ...): a static library linkhost_NAME whose
# public headers are included as "NAME/header.hpp" from src/.
function(linkhost_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(linkhost_${name} STATIC ${M_SOURCES})
  target_include_directories(linkhost_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(linkhost_${name} PUBLIC ${M_DEPS} PRIVATE project_warnings)
endfunction()

# linkhost_test(NAME SOURCES... DEPS ... [LABELS ...]): a GoogleTest program whose
# cases are registered one by one with CTest. The label "concurrency" marks the
# tests that also run under ThreadSanitizer.
function(linkhost_test name)
  if(NOT LINKHOST_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  # A build for one kind of test (the ThreadSanitizer build: "concurrency") makes only those.
  if(LINKHOST_TEST_LABEL AND NOT LINKHOST_TEST_LABEL IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main project_warnings)
  # GCC 12 warns falsely (-Wrestrict) on string concatenations that tests are full of, at -O2.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
  target_compile_definitions(${name} PRIVATE
    LINKHOST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LINKHOST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(properties TIMEOUT 120)
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
  set_property(GLOBAL APPEND PROPERTY LINKHOST_TEST_TARGETS ${name})
endfunction()
