# `cmake --install` into the GNU install folders. The programs find their files from these
# folders relative to their own (see src/storage/ProgramFiles), so any prefix works, and a package
# unpacked into another folder runs from there too.
set(vesk_libdir ${CMAKE_INSTALL_LIBDIR}/vesk)
set(vesk_libexecdir ${CMAKE_INSTALL_LIBEXECDIR}/vesk)
set(vesk_datadir ${CMAKE_INSTALL_DATADIR}/vesk)

install(TARGETS vesk vesk-aiml vesk-lab-server vesk-lab-chat vesk-lab-weather
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The login component is loaded with dlopen, never linked: a private library, no soname.
install(TARGETS ymsg12encrypt LIBRARY DESTINATION ${vesk_libdir})
if(TARGET vesk-desktop)
  install(TARGETS vesk-desktop RUNTIME DESTINATION ${vesk_libexecdir})
  install(FILES packaging/vesk.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES packaging/icons/vesk.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(size 48 128 256)
    install(FILES packaging/icons/vesk-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME vesk.png)
  endforeach()
endif()

# Makes the system service's home on its first start (the package's unit and postinst run it).
file(RELATIVE_PATH vesk_libexec_to_bin ${CMAKE_INSTALL_FULL_LIBEXECDIR}/vesk
     ${CMAKE_INSTALL_FULL_BINDIR})
configure_file(packaging/init-service-home.in ${CMAKE_BINARY_DIR}/packaging/init-service-home
               @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/packaging/init-service-home DESTINATION ${vesk_libexecdir})

# The template of a new home: schema, settings file, sample script, default bot. A checkout's
# own database and logs (scripts/setup makes them) are not part of it.
install(DIRECTORY home/ DESTINATION ${vesk_datadir}/home
        PATTERN "VeskDB.db*" EXCLUDE
        PATTERN "Logs" EXCLUDE
        PATTERN "__pycache__" EXCLUDE
        PATTERN ".gitkeep" EXCLUDE)

# Plug-in authors: the header and the sample.
install(FILES include/vesk/plugin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vesk)
install(FILES tools/sample-plugin/sample_plugin.c
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vesk/examples)

file(GLOB vesk_man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.1)
install(FILES ${vesk_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/bash-completion/vesk
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Everything the install rules above take from the build: scripts/package builds this target
# before it installs into the package's root.
add_custom_target(vesk_installed)
add_dependencies(vesk_installed vesk vesk-aiml vesk-lab-server vesk-lab-chat vesk-lab-weather
                 ymsg12encrypt)
if(TARGET vesk-desktop)
  add_dependencies(vesk_installed vesk-desktop)
endif()

# The service's sandbox has one source, packaging/unit-sandbox.conf: the Debian package's unit
# (its programs in /usr) and the unit `vesk -install` writes (through a generated header) both
# take their lines from it.
file(READ ${CMAKE_SOURCE_DIR}/packaging/unit-sandbox.conf VESK_UNIT_SANDBOX)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/packaging/unit-sandbox.conf)
configure_file(packaging/vesk.service.in ${CMAKE_BINARY_DIR}/packaging/vesk.service @ONLY)
configure_file(cmake/UnitSandbox.hpp.in ${CMAKE_BINARY_DIR}/generated/vesk/UnitSandbox.hpp @ONLY)
