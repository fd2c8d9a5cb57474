# Compiler flags shared by every target of the project.
#
# orvix_strict(target): the warning set and the dialect restrictions of the
# programs and libraries (no exceptions, no RTTI).
# orvix_program(target): orvix_strict plus static C++ runtime, so that small
# commands like tail and touch start as fast as C programs.

set(ORVIX_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2
  -Wmissing-declarations -Wimplicit-fallthrough -Wvla -Werror)

if(ORVIX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ORVIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=address,undefined)
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-D_GLIBCXX_ASSERTIONS)
else()
  add_compile_options(-D_FORTIFY_SOURCE=2)
endif()

function(orvix_strict target)
  target_compile_options(${target} PRIVATE ${ORVIX_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

function(orvix_program target)
  orvix_strict(${target})
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()
