# make install: where everything goes under PREFIX (DESTDIR prefixes it all).
#
#   sbin/                 the daemons and administration tools
#   bin/                  vextape
#   lib/orvix/bin/        touch, datemark (a link to touch) and tail, and
#   lib/orvix/man/man1/   their manual pages: kept out of the default PATH
#                         and MANPATH, so that the host's own commands of
#                         the same names stay what every user and script gets
#   share/man/            the other manual pages
#   lib/, include/orvix/  libprivilege.a (with the platform layer it needs),
#   lib/pkgconfig/        its headers and orvix-privilege.pc
#   share/orvix/etc/      the sample tables, configuration, capability tables
#                         and logrotate snippet
#   share/orvix/systemd/  the service units, from etc/systemd/*.in with
#                         @SBINDIR@ replaced
#   /etc/log/             the directory of vexd's socket
#
# The capability tables go to the fixed path /etc/tcb/cap only as the
# install component "captables" (make install INSTALL_CAP_TABLES=ON), or in
# every install when ORVIX_INSTALL_CAP_TABLES is on: a stock host keeps the
# superuser fallback until its administrator installs them.  Paths written
# into installed files come from the prefix of the install itself, so
# "cmake --install --prefix" gives consistent files too.  Manual pages carry
# the project version in their header line.

set(ORVIX_LIB_DIR lib)
set(ORVIX_PRIVATE_DIR lib/orvix)

foreach(prog vexd annald mkevtab privcheck)
  install(TARGETS ${prog} RUNTIME DESTINATION sbin)
endforeach()
install(TARGETS vextape RUNTIME DESTINATION bin)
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
    install(FILES ${ORVIX_MAN_OUT}/${secdir}/${name} DESTINATION share/man/${secdir})
  endif()
endforeach()

# The installed library holds the platform layer's objects as well, so that
# a program built against it needs "-lprivilege" alone.
add_library(privilege_installed STATIC $<TARGET_OBJECTS:privilege> $<TARGET_OBJECTS:orvix>)
set_target_properties(privilege_installed PROPERTIES
  OUTPUT_NAME privilege LINKER_LANGUAGE CXX
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/installed)
install(TARGETS privilege_installed ARCHIVE DESTINATION ${ORVIX_LIB_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/privilege/privilege.h DESTINATION include/orvix/privilege)
install(FILES ${PROJECT_SOURCE_DIR}/platform/tfac.h DESTINATION include/orvix/platform)

# Samples; the unit templates are installed filled in, below.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/etc/ DESTINATION share/orvix/etc
        PATTERN systemd EXCLUDE)
install(DIRECTORY DESTINATION /etc/log)

# Files that name installed paths, and the datemark link, made at install
# time from the prefix in effect then.
install(CODE "
  set(ORVIX_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(ORVIX_WORK_DIR \"${CMAKE_BINARY_DIR}/install-configured\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallConfigured.cmake\")")
