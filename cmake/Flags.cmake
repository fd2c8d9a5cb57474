# SPDX-License-Identifier: BSD-2-Clause
# Compiler flags shared by every target of the project.
#
# orvix_strict(target): the warning set and the dialect restrictions of the
# programs and libraries (no exceptions, no RTTI).
# orvix_program(target): a program; the C++ runtime is the system's shared
# one, as distributions require.
#
# Warnings stop the build only with ORVIX_WERROR (make check and CI turn it
# on): a newer compiler's new warning must not break a packager's build.  The
# flags of the environment (CFLAGS, CXXFLAGS, LDFLAGS at the first configure,
# as dpkg-buildflags gives them) are CMake's own CMAKE_<LANG>_FLAGS; the
# project adds only warnings and dialect options to them, and a fortify
# level only where they choose none, so the distribution's hardening and
# optimisation choices stand.

option(ORVIX_WERROR "Treat compiler warnings as errors" OFF)

set(ORVIX_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2
  -Wmissing-declarations -Wimplicit-fallthrough -Wvla)
if(ORVIX_WERROR)
  list(APPEND ORVIX_WARNINGS -Werror)
endif()

if(ORVIX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ORVIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=address,undefined)
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-D_GLIBCXX_ASSERTIONS)
elseif(NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  # Unless the distribution's flags already choose a level.
  add_compile_options(-D_FORTIFY_SOURCE=2)
endif()

# Headers made at configure time ("platform/version.h") live in the build tree.
set(ORVIX_GENERATED ${CMAKE_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/platform/version.h.in
               ${ORVIX_GENERATED}/platform/version.h @ONLY)

function(orvix_strict target)
  target_compile_options(${target} PRIVATE ${ORVIX_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${ORVIX_GENERATED})
endfunction()

function(orvix_program target)
  orvix_strict(${target})
endfunction()
