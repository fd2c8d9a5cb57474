# Run by "cmake --install" (see Install.cmake): fills in the service units
# and the pkg-config file with the prefix of this install, installs them,
# and links datemark to touch.  Needs ORVIX_SOURCE_DIR, ORVIX_WORK_DIR and
# PROJECT_VERSION; CMAKE_INSTALL_PREFIX is the install's own.
set(prefix "${CMAKE_INSTALL_PREFIX}")
# file(INSTALL) puts DESTDIR in front by itself; the other steps need it spelt out.
set(stage "$ENV{DESTDIR}${prefix}")

# One work directory per destination, so that installs running side by side
# never fill in each other's files.
string(MD5 key "${stage}")
set(work "${ORVIX_WORK_DIR}/${key}")

set(SBINDIR "${prefix}/sbin")
file(GLOB units "${ORVIX_SOURCE_DIR}/etc/systemd/*.in")
foreach(unit IN LISTS units)
  get_filename_component(name "${unit}" NAME_WLE)
  configure_file("${unit}" "${work}/systemd/${name}" @ONLY)
  file(INSTALL DESTINATION "${prefix}/share/orvix/systemd" TYPE FILE
       FILES "${work}/systemd/${name}")
endforeach()

set(ORVIX_PC_PREFIX "${prefix}")
configure_file("${ORVIX_SOURCE_DIR}/cmake/orvix-privilege.pc.in"
               "${work}/orvix-privilege.pc" @ONLY)
file(INSTALL DESTINATION "${prefix}/lib/pkgconfig" TYPE FILE
     FILES "${work}/orvix-privilege.pc")

file(MAKE_DIRECTORY "${stage}/lib/orvix/bin")
message(STATUS "Installing: ${stage}/lib/orvix/bin/datemark -> touch")
file(CREATE_LINK touch "${stage}/lib/orvix/bin/datemark" SYMBOLIC)
