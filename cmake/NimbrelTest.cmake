# nimbrel_add_test(<area> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary per area, built as build/tests/<area>_tests. Cases are
# discovered when CTest runs, so the build does not have to run the binaries;
# listing them may take a while on a busy machine (a sanitizer build starts
# slowly), hence the generous discovery limit.
find_package(GTest REQUIRED)
include(GoogleTest)

# Test time limits are hang guards. The sanitizers make every program several
# times slower, more so on a busy machine, so a sanitizer build multiplies
# each limit by the same factor.
set(NIMBREL_TEST_TIME_SCALE 1)
if(NIMBREL_SANITIZE)
  set(NIMBREL_TEST_TIME_SCALE 4)
endif()

# Scales the time limit of every test added so far in the calling folder;
# each test folder that sets limits of its own calls it last.
function(nimbrel_scale_test_limits)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    get_test_property(${test} TIMEOUT limit)
    if(limit)
      math(EXPR limit "${limit} * ${NIMBREL_TEST_TIME_SCALE}")
      set_tests_properties(${test} PROPERTIES TIMEOUT ${limit})
    endif()
  endforeach()
endfunction()

function(nimbrel_add_test area)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(target ${area}_tests)
  add_executable(${target} ${ARG_SOURCES})
  nimbrel_target_defaults(${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  math(EXPR timeout "300 * ${NIMBREL_TEST_TIME_SCALE}")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    TEST_PREFIX "${area}."
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS ${area} TIMEOUT ${timeout})
endfunction()
