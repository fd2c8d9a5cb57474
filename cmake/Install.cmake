# make install: programs, the datemark link, manual pages and sample tables.
# Sample tables go under share/orvix/etc.  The capability tables go to the
# fixed path /etc/tcb/cap (prefixed by DESTDIR) only when
# ORVIX_INSTALL_CAP_TABLES is on: the Makefile turns it on for a DESTDIR
# install or on request (INSTALL_CAP_TABLES=ON), so that a stock host keeps
# the superuser fallback until its administrator installs them.
include(GNUInstallDirs)

foreach(prog vexd annald touch tail)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(CODE "file(CREATE_LINK touch \$ENV{DESTDIR}${CMAKE_INSTALL_FULL_BINDIR}/datemark SYMBOLIC)")

foreach(sec 1 5 8)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/man/man${sec}/
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man${sec} FILES_MATCHING PATTERN "*.${sec}")
endforeach()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/etc/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/orvix/etc)

