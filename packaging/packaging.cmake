# Installation and the Debian package. `cmake --install` puts both programs in bin/ and, for the
# desktop program, its menu entry, its icon, the launcher that asks for the rights raw drives
# need, and the polkit action that launcher uses. `cpack -G DEB` packs the same files with their
# dependencies declared.
include(GNUInstallDirs)

if(TARGET drovik-cli)
  install(TARGETS drovik-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(TARGET drovik)
  install(TARGETS drovik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(DROVIK_POLKIT_ACTION org.drovik.drovik)
  # polkit names the one program its action may start by its full path.
  set(DROVIK_INSTALLED_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/drovik)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/drovik-launcher.in
                 ${CMAKE_BINARY_DIR}/packaging/drovik-launcher @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/org.drovik.drovik.policy.in
                 ${CMAKE_BINARY_DIR}/packaging/${DROVIK_POLKIT_ACTION}.policy @ONLY)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/packaging/drovik-launcher
          DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/drovik.desktop
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/drovik.svg
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${DROVIK_POLKIT_ACTION}.policy
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/polkit-1/actions)
  if(DROVIK_TESTS)
    add_test(NAME drovik_launcher
             COMMAND sh ${CMAKE_SOURCE_DIR}/tests/packaging/launcher_test.sh
                     ${CMAKE_CURRENT_LIST_DIR}/drovik-launcher.in)
    set_tests_properties(drovik_launcher PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
  endif()
endif()

set(CPACK_PACKAGE_NAME drovik)
set(CPACK_PACKAGE_VENDOR Drovik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Drovik maintainers <drovik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Inspect, back up, restore, copy and expand the hard drives of digital video recorders")
set(CPACK_PACKAGE_DESCRIPTION
    "Drovik works on the whole raw hard drives of digital video recorders: it shows their\n\
partitions and volume, backs them up into a truncated backup file, restores onto a larger\n\
drive, copies drive to drive, expands the volume and repairs small faults. It holds a desktop\n\
program (drovik, started from the menu through drovik-launcher) and a command-line program\n\
(drovik-cli).")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies (Qt, zlib, the C++ runtime) as dpkg-shlibdeps finds them, plus the
# launcher's pkexec (its own package from Debian 12 on, part of policykit-1 before).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec | policykit-1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity | kdialog")
# The package installs where the launcher and the polkit action say the program is.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
