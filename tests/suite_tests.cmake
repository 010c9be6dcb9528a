# Included by ctest when it starts (see mossgate_suite_tests): adds one test
# per test suite of ${program}, named "Suite.*" and running that filter, and
# lists their names in the variable named by ${testsVariable}.
execute_process(COMMAND "${program}" --gtest_list_tests
                OUTPUT_VARIABLE listed RESULT_VARIABLE listedStatus TIMEOUT 120)
set(${testsVariable})
if(NOT listedStatus EQUAL 0)
  # A program that cannot list its tests fails as a test of its own.
  get_filename_component(programName "${program}" NAME)
  add_test("${programName}_lists_its_tests" "${program}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listed}")
foreach(line IN LISTS lines)
  # A suite's line is its name and a dot at the start of the line, perhaps
  # followed by a comment; its cases are indented below it.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( |$)")
    set(test "${CMAKE_MATCH_1}.*")
    add_test("${test}" "${program}" "--gtest_filter=${test}")
    set_tests_properties("${test}" PROPERTIES TIMEOUT 300)
    list(APPEND ${testsVariable} "${test}")
  endif()
endforeach()
