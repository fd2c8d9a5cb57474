# SPDX-License-Identifier: BSD-2-Clause
# make install: where everything goes under PREFIX (DESTDIR prefixes it all).
# The directories are GNUInstallDirs' (defaults shown), so a packager sets
# them like those of any other CMake project:
#
#   sbin/                 the daemons and administration tools
#   bin/                  vextape
#   lib/orvix/bin/        touch, datemark (a link to touch) and tail, and
#   lib/orvix/man/man1/   their manual pages: kept out of the default PATH
#                         and MANPATH, so that the host's own commands of
#                         the same names stay what every user and script gets
#                         (ORVIX_PRIVATE_DIR)
#   share/man/            the other manual pages
#   lib/                  libprivilege.so.1 (soname), libprivilege.so and
#                         libprivilege.a, each with the platform layer it
#                         needs; the libdir may be multiarch
#   include/orvix/        the headers privilege/privilege.h, platform/captypes.h
#   lib/pkgconfig/        orvix-privilege.pc
#   share/orvix/etc/      the sample tables, configuration, capability tables
#                         and logrotate snippet
#   share/orvix/systemd/  the service units, from etc/systemd/*.in with
#                         @SBINDIR@ replaced (ORVIX_SYSTEMD_UNIT_DIR; an
#                         absolute directory such as /lib/systemd/system is
#                         used as given, under DESTDIR)
#
# Nothing is written outside DESTDIR and PREFIX (vexd makes the directory of
# its socket itself).  The capability tables go to the fixed path
# /etc/tcb/cap only as the install component "captables" (make install
# INSTALL_CAP_TABLES=ON), or in every install when ORVIX_INSTALL_CAP_TABLES
# is on: a stock host keeps the superuser fallback until its administrator
# installs them.  Paths written into installed files come from the prefix of
# the install itself, so "cmake --install --prefix" gives consistent files
# too.  Manual pages carry the project version in their header line.

foreach(prog vexd annald mkevtab privcheck)
  install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endforeach()
install(TARGETS vextape RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS touch tail RUNTIME DESTINATION ${ORVIX_PRIVATE_DIR}/bin)

# Manual pages, with "orvix VERSION" as the source named in the header line.
set(ORVIX_MAN_OUT ${CMAKE_BINARY_DIR}/man)
set(ORVIX_USER_PAGES touch.1 datemark.1 tail.1)
file(GLOB ORVIX_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/man*/*.[0-9])
foreach(page IN LISTS ORVIX_MAN_PAGES)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  get_filename_component(name ${page} NAME)
  get_filename_component(secdir ${page} DIRECTORY)
  get_filename_component(secdir ${secdir} NAME)
  file(READ ${page} text)
  string(REGEX REPLACE "(^|\n)(\\.TH [^\n]*)\"orvix\"" "\\1\\2\"orvix ${PROJECT_VERSION}\""
         text "${text}")
  file(WRITE ${ORVIX_MAN_OUT}/${secdir}/${name} "${text}")
  if(name IN_LIST ORVIX_USER_PAGES)
    install(FILES ${ORVIX_MAN_OUT}/${secdir}/${name} DESTINATION ${ORVIX_PRIVATE_DIR}/man/${secdir})
  else()
    install(FILES ${ORVIX_MAN_OUT}/${secdir}/${name} DESTINATION ${CMAKE_INSTALL_MANDIR}/${secdir})
  endif()
endforeach()

# The installed static library holds the platform layer's objects as well,
# so that a program built against it needs "-lprivilege" alone; the shared
# one has them built in (privilege/CMakeLists.txt).
add_library(privilege_installed STATIC $<TARGET_OBJECTS:privilege> $<TARGET_OBJECTS:orvix>)
set_target_properties(privilege_installed PROPERTIES
  OUTPUT_NAME privilege LINKER_LANGUAGE CXX
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/installed)
install(TARGETS privilege_installed ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS privilege_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/privilege/privilege.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvix/privilege)
install(FILES ${PROJECT_SOURCE_DIR}/platform/captypes.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvix/platform)

# Samples; the unit templates are installed filled in, below.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/etc/ DESTINATION ${CMAKE_INSTALL_DATADIR}/orvix/etc
        PATTERN systemd EXCLUDE)

# Files that name installed paths, and the datemark link, made at install
# time from the prefix in effect then.
install(CODE "
  set(ORVIX_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(ORVIX_WORK_DIR \"${CMAKE_BINARY_DIR}/install-configured\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(ORVIX_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(ORVIX_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(ORVIX_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(ORVIX_UNITDIR \"${ORVIX_SYSTEMD_UNIT_DIR}\")
  set(ORVIX_PRIVATE_DIR \"${ORVIX_PRIVATE_DIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallConfigured.cmake\")")
