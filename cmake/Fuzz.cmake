# SPDX-License-Identifier: BSD-2-Clause
# Fuzz targets (ORVIX_FUZZ=ON, clang only): each harness that the unit tests
# replay as an ordinary test is also linked with libFuzzer as fuzz_<name>.
# The whole tree is then built with coverage instrumentation and the
# address and undefined-behaviour sanitizers.  make fuzz F=name S=seconds
# builds one target in build-fuzz/ and runs it on a copy of its corpus.
if(NOT ORVIX_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ORVIX_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
endif()

function(orvix_fuzz_target name harness)
  add_executable(fuzz_${name} ${harness})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
endfunction()

orvix_fuzz_target(events ${PROJECT_SOURCE_DIR}/tests/unit/privilege/events_fuzz.cpp
                  tfac_fake privilege)
orvix_fuzz_target(alias ${PROJECT_SOURCE_DIR}/tests/unit/tfac/alias_fuzz.cpp orvix)
orvix_fuzz_target(intake ${PROJECT_SOURCE_DIR}/tests/unit/annald/intake_fuzz.cpp annald_units)
orvix_fuzz_target(confline ${PROJECT_SOURCE_DIR}/tests/unit/annald/confline_fuzz.cpp annald_units)
orvix_fuzz_target(framer ${PROJECT_SOURCE_DIR}/tests/unit/annald/framer_fuzz.cpp annald_units)
orvix_fuzz_target(rfc5424 ${PROJECT_SOURCE_DIR}/tests/unit/annald/rfc5424_fuzz.cpp annald_units)
orvix_fuzz_target(tailopts ${PROJECT_SOURCE_DIR}/tests/unit/tail/options_fuzz.cpp tail_unit)
orvix_fuzz_target(touchdate ${PROJECT_SOURCE_DIR}/tests/unit/touch/date_fuzz.cpp touch_unit)

# vexd's request reader and RMT reply reader, each on a session whose peers
# are threads of the harness.
find_package(Threads REQUIRED)
add_library(vexd_fuzz_support STATIC ${PROJECT_SOURCE_DIR}/tests/unit/vexd/fuzz_session.cpp)
target_include_directories(vexd_fuzz_support PRIVATE ${PROJECT_SOURCE_DIR})
foreach(h request reply)
  orvix_fuzz_target(${h} ${PROJECT_SOURCE_DIR}/tests/unit/vexd/${h}_fuzz.cpp
                    vexd_fuzz_support fake_rcmd fake_account vexd_core orvix Threads::Threads)
  target_compile_definitions(fuzz_${h} PRIVATE ORVIX_FUZZ_MAIN)
endforeach()

# vexd's tape host table reader and its error and operation map readers,
# each on files of a scratch root.
foreach(h tapetab errmap)
  orvix_fuzz_target(${h} ${PROJECT_SOURCE_DIR}/tests/unit/vexd/${h}_fuzz.cpp
                    fake_rcmd fake_account vexd_core orvix)
  target_compile_definitions(fuzz_${h} PRIVATE ORVIX_FUZZ_MAIN)
endforeach()

# vextape's reader of the proxy's status text.
orvix_fuzz_target(status ${PROJECT_SOURCE_DIR}/tests/unit/vexd/status_fuzz.cpp vexclient orvix)
target_compile_definitions(fuzz_status PRIVATE ORVIX_FUZZ_MAIN)
