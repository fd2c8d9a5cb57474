# SPDX-License-Identifier: BSD-2-Clause
# Test registration.
#
# orvix_unit_test(name SOURCES... LIBS...): a GoogleTest binary whose cases
#   are each registered as their own CTest test.
# orvix_py_tests(name script): a black-box test script (Python, standard
#   library only, unittest cases).  Each case becomes a CTest test that runs
#   "tests/lib/run_case.py script Case.test"; a skipped case exits 77 and is
#   shown as skipped.  ORVIX_BIN points the scripts at this build's programs.
# Label "slow" marks cases that make check-fast leaves out.

if(ORVIX_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  find_program(ORVIX_PYTHON python3 REQUIRED)
endif()

set(ORVIX_TEST_ENV
  "ORVIX_BIN=${CMAKE_BINARY_DIR}/bin"
  "ORVIX_SOURCE=${PROJECT_SOURCE_DIR}"
  "ORVIX_BUILD=${CMAKE_BINARY_DIR}"
  "TZ=UTC")

function(orvix_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE -Wall -Wextra $<$<BOOL:${ORVIX_WERROR}>:-Werror>)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "${ORVIX_TEST_ENV}" SKIP_RETURN_CODE 77
    DISCOVERY_TIMEOUT 30)
endfunction()

function(orvix_py_tests name script)
  cmake_parse_arguments(T "" "TIMEOUT" "SLOW" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(path ${CMAKE_CURRENT_SOURCE_DIR}/${script})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  execute_process(
    COMMAND ${ORVIX_PYTHON} ${PROJECT_SOURCE_DIR}/tests/lib/run_case.py --list ${path}
    OUTPUT_VARIABLE cases RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list the cases of ${script}")
  endif()
  string(REPLACE "\n" ";" cases "${cases}")
  foreach(c IN LISTS cases)
    if(c STREQUAL "")
      continue()
    endif()
    set(tname "${name}.${c}")
    add_test(NAME ${tname}
      COMMAND ${ORVIX_PYTHON} ${PROJECT_SOURCE_DIR}/tests/lib/run_case.py ${path} ${c})
    set(labels blackbox)
    foreach(s IN LISTS T_SLOW)
      if(c MATCHES "${s}")
        list(APPEND labels slow)
      endif()
    endforeach()
    set_tests_properties(${tname} PROPERTIES
      ENVIRONMENT "${ORVIX_TEST_ENV}" SKIP_RETURN_CODE 77
      TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
  endforeach()
endfunction()
