# SPDX-License-Identifier: BSD-2-Clause
# Run by "cmake --install" (see Install.cmake): fills in the service units
# and the pkg-config file with the prefix of this install, installs them,
# and links datemark to touch.  Needs ORVIX_SOURCE_DIR, ORVIX_WORK_DIR,
# PROJECT_VERSION and the install directories ORVIX_SBINDIR, ORVIX_LIBDIR,
# ORVIX_INCLUDEDIR, ORVIX_UNITDIR, ORVIX_PRIVATE_DIR (each relative to the
# prefix or absolute); CMAKE_INSTALL_PREFIX is the install's own.
set(prefix "${CMAKE_INSTALL_PREFIX}")

# A directory of the install as an absolute path: relative ones are under the prefix.
function(orvix_full var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# One work directory per destination, so that installs running side by side
# never fill in each other's files.
string(MD5 key "$ENV{DESTDIR}${prefix}")
set(work "${ORVIX_WORK_DIR}/${key}")

orvix_full(SBINDIR "${ORVIX_SBINDIR}")
orvix_full(unitdir "${ORVIX_UNITDIR}")
file(GLOB units "${ORVIX_SOURCE_DIR}/etc/systemd/*.in")
foreach(unit IN LISTS units)
  get_filename_component(name "${unit}" NAME_WLE)
  configure_file("${unit}" "${work}/systemd/${name}" @ONLY)
  # file(INSTALL) puts DESTDIR in front by itself.
  file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${work}/systemd/${name}")
endforeach()

set(ORVIX_PC_PREFIX "${prefix}")
orvix_full(ORVIX_PC_LIBDIR "${ORVIX_LIBDIR}")
orvix_full(ORVIX_PC_INCLUDEDIR "${ORVIX_INCLUDEDIR}")
configure_file("${ORVIX_SOURCE_DIR}/cmake/orvix-privilege.pc.in"
               "${work}/orvix-privilege.pc" @ONLY)
file(INSTALL DESTINATION "${ORVIX_PC_LIBDIR}/pkgconfig" TYPE FILE
     FILES "${work}/orvix-privilege.pc")

orvix_full(private "${ORVIX_PRIVATE_DIR}")
set(stage "$ENV{DESTDIR}${private}/bin")
file(MAKE_DIRECTORY "${stage}")
message(STATUS "Installing: ${stage}/datemark -> touch")
file(CREATE_LINK touch "${stage}/datemark" SYMBOLIC)
