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
