# Run by ctest (as its tests are read) for one test program registered by muvelo_suite_tests: lists the
# program's suites once the program is newer than the last list, and adds one test per suite. Reads
# _muvelo_exe, _muvelo_prefix, _muvelo_dir, _muvelo_label and _muvelo_list.

if(NOT EXISTS "${_muvelo_exe}")
  # Not built (a partial build): a test of that name fails, as it would have to run.
  add_test("${_muvelo_prefix}_NOT_BUILT" "${_muvelo_prefix}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${_muvelo_list}" OR "${_muvelo_exe}" IS_NEWER_THAN "${_muvelo_list}")
  execute_process(COMMAND "${_muvelo_exe}" --gtest_list_tests
                  WORKING_DIRECTORY "${_muvelo_dir}"
                  TIMEOUT 120
                  OUTPUT_VARIABLE _muvelo_out
                  ERROR_VARIABLE _muvelo_err
                  RESULT_VARIABLE _muvelo_rc)
  set(_muvelo_text "")
  if(NOT _muvelo_rc EQUAL 0)
    # The listing itself failed: a test that runs it again fails with what it said.
    string(APPEND _muvelo_text "add_test([==[${_muvelo_prefix}_LIST_FAILED]==] [==[${_muvelo_exe}]==] --gtest_list_tests)\n")
  else()
    # A suite line is its name and a dot (a typed suite's parameter after "  # "); its cases follow, indented
    # by two spaces. Other lines (a library's notice at start) are neither.
    string(REPLACE ";" "," _muvelo_out "${_muvelo_out}")
    string(REPLACE "\n" ";" _muvelo_lines "${_muvelo_out}")
    set(_muvelo_suites "")
    set(_muvelo_suite "")
    foreach(_muvelo_line IN LISTS _muvelo_lines)
      if(_muvelo_line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( |$)")
        set(_muvelo_suite "${CMAKE_MATCH_1}")
        list(APPEND _muvelo_suites "${_muvelo_suite}")
        set(_muvelo_cases_${_muvelo_suite} 0)
      elseif(_muvelo_suite AND _muvelo_line MATCHES "^  [A-Za-z_][A-Za-z0-9_/]*( |$)")
        math(EXPR _muvelo_cases_${_muvelo_suite} "${_muvelo_cases_${_muvelo_suite}} + 1")
      endif()
    endforeach()
    foreach(_muvelo_suite IN LISTS _muvelo_suites)
      set(_muvelo_name "${_muvelo_prefix}.${_muvelo_suite}")
      # ctest's limit backs the test main's deadline of each case: 300 s a case, 30 minutes at most.
      math(EXPR _muvelo_timeout "300 * ${_muvelo_cases_${_muvelo_suite}}")
      if(_muvelo_timeout GREATER 1800)
        set(_muvelo_timeout 1800)
      elseif(_muvelo_timeout LESS 300)
        set(_muvelo_timeout 300)
      endif()
      string(APPEND _muvelo_text
        "add_test([==[${_muvelo_name}]==] [==[${_muvelo_exe}]==] [==[--gtest_filter=${_muvelo_suite}.*]==])\n"
        "set_tests_properties([==[${_muvelo_name}]==] PROPERTIES WORKING_DIRECTORY [==[${_muvelo_dir}]==]"
        " LABELS [==[${_muvelo_label}]==] TIMEOUT ${_muvelo_timeout}"
        # With no times of an earlier run, ctest starts the suites of more cases first, the likelier to be long.
        " COST ${_muvelo_cases_${_muvelo_suite}}"
        # The test main's line when every case of the run was skipped; a run with one case passed or failed
        # is judged by its status.
        " SKIP_REGULAR_EXPRESSION [==[Every test of this run was skipped]==])\n")
    endforeach()
  endif()
  file(WRITE "${_muvelo_list}" "${_muvelo_text}")
endif()
include("${_muvelo_list}")
