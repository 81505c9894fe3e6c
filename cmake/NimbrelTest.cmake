# nimbrel_add_test(<area> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary per area, built as build/tests/<area>_tests. Cases are
# discovered when CTest runs, so the build does not have to run the binaries;
# listing them may take a while on a busy machine (a sanitizer build starts
# slowly), hence the generous discovery limit.
find_package(GTest REQUIRED)
include(GoogleTest)

function(nimbrel_add_test area)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(target ${area}_tests)
  add_executable(${target} ${ARG_SOURCES})
  nimbrel_target_defaults(${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  # A case that moves tens of megabytes runs several times slower under the
  # sanitizers, more so on a busy machine.
  set(timeout 300)
  if(NIMBREL_SANITIZE)
    set(timeout 900)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    TEST_PREFIX "${area}."
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS ${area} TIMEOUT ${timeout})
endfunction()
