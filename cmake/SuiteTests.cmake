# Registers a GoogleTest program's tests with ctest one test suite at a time: each suite runs in one process
# of its own (--gtest_filter=Suite.*), named <program>.<Suite> (the program's target without "muvelo_" and
# "_tests", e.g. app_rules.RuleForm). A process a case cost about 0.08 CPU-seconds of start and leak check
# under the sanitizers, a third of the whole test run; the cases of a suite share their fixture's ways and
# pass in one process, as every program's do run whole. A case that hangs still ends its process with its
# name at the test main's per-case deadline.
#
# The suites are listed when ctest runs (as the executable is then built), by SuiteTestsDiscover.cmake.
function(muvelo_suite_tests target label)
  string(REGEX REPLACE "^muvelo_" "" prefix "${target}")
  string(REGEX REPLACE "_tests$" "" prefix "${prefix}")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(_muvelo_exe [==[$<TARGET_FILE:${target}>]==])
set(_muvelo_prefix [==[${prefix}]==])
set(_muvelo_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(_muvelo_label [==[${label}]==])
set(_muvelo_list [==[${list_file}]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/SuiteTestsDiscover.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
