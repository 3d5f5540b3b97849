# SPDX-License-Identifier: MIT
#
# Run by ctest as it starts, in its environment: a test for each row that
# `siedem_tests --gtest_list_tests` lists, as gtest_discover_tests makes
# them, but listed then and not at build time, since the rows are those of
# the build the tests drive (SIEDEM_WINDOWS, tests/harness.h). Set before
# it: `tests`, the binary; `skip_log`, where each skip writes its reason.
execute_process(COMMAND "${tests}" --gtest_list_tests OUTPUT_VARIABLE listing
                RESULT_VARIABLE failed)
if(NOT failed EQUAL 0)
  # A test that fails, and says why, rather than no tests.
  add_test(siedem_tests_list "${tests}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ #]+)")
    set(test "${suite}.${CMAKE_MATCH_1}")
    add_test("${test}" "${tests}" "--gtest_filter=${test}")
    set_tests_properties("${test}" PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
                         ENVIRONMENT "SIEDEM_SKIP_LOG=${skip_log}")
  endif()
endforeach()
