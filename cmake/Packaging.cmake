# Installation and the Debian packages made from it by CPack (scripts/package.sh):
#   dovrel        the application, dovrel-cli, the desktop entries, icons, AppStream
#                 metainfo, the daemon's user unit and the manual pages
#   dovrel-relay  the relay, its system unit, its manual page and its public directory
# The interface's fonts and icons are compiled into the application.
include(GNUInstallDirs)

set(dovrel_packaging ${CMAKE_SOURCE_DIR}/packaging)
set(dovrel_packaging_out ${CMAKE_BINARY_DIR}/packaging)
# Where the packaged relay serves /version.json and /downloads/ from. Not under the
# relay's state directory: that one belongs to the unit's dynamic user.
set(DOVREL_RELAY_PUBLIC_DIR /var/lib/dovrel-relay-public)

# Manual pages and the Debian changelogs are installed compressed, as Debian wants them.
set(dovrel_generated)
foreach(page dovrel.1 dovrel-cli.1 dovrel-relay.1)
    add_custom_command(OUTPUT ${dovrel_packaging_out}/${page}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dovrel_packaging_out}
        COMMAND gzip -9nc ${dovrel_packaging}/man/${page} > ${dovrel_packaging_out}/${page}.gz
        DEPENDS ${dovrel_packaging}/man/${page}
        VERBATIM)
    list(APPEND dovrel_generated ${dovrel_packaging_out}/${page}.gz)
endforeach()
foreach(PACKAGE dovrel dovrel-relay)
    configure_file(${dovrel_packaging}/changelog.in
        ${dovrel_packaging_out}/${PACKAGE}/changelog @ONLY)
    add_custom_command(OUTPUT ${dovrel_packaging_out}/${PACKAGE}/changelog.gz
        COMMAND gzip -9nc ${dovrel_packaging_out}/${PACKAGE}/changelog
                > ${dovrel_packaging_out}/${PACKAGE}/changelog.gz
        DEPENDS ${dovrel_packaging_out}/${PACKAGE}/changelog
        VERBATIM)
    list(APPEND dovrel_generated ${dovrel_packaging_out}/${PACKAGE}/changelog.gz)
endforeach()
# Everything the packages carry that a build makes, besides the programs.
add_custom_target(dovrel_packaging_files ALL DEPENDS ${dovrel_generated})
if(TARGET dovrel-web)
    # The relay's package installs the web client from the build directory.
    add_dependencies(dovrel_packaging_files dovrel-web)
endif()
configure_file(${dovrel_packaging}/dovrel.metainfo.xml
    ${dovrel_packaging_out}/org.dovrel.Dovrel.metainfo.xml @ONLY)

# The programs the packages carry. tests/packaging packs from a build that made only
# these and dovrel_packaging_files.
set(DOVREL_PACKAGED_PROGRAMS dovrel dovrel-cli)
if(TARGET dovrel-relay)
    list(APPEND DOVREL_PACKAGED_PROGRAMS dovrel-relay)
endif()

# The application.
install(TARGETS dovrel dovrel-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dovrel)
install(FILES ${dovrel_packaging}/dovrel.desktop ${dovrel_packaging}/dovrel-share.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT dovrel)
install(FILES ${dovrel_packaging_out}/org.dovrel.Dovrel.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT dovrel)
# packaging/icons holds assets/icon/dovrel.png at the sizes panels and menus ask for.
foreach(size 16 22 24 32 48 64 128 256)
    install(FILES ${dovrel_packaging}/icons/${size}x${size}/dovrel.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
        COMPONENT dovrel)
endforeach()
install(FILES ${dovrel_packaging_out}/dovrel.1.gz ${dovrel_packaging_out}/dovrel-cli.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT dovrel)
install(FILES ${dovrel_packaging}/copyright ${dovrel_packaging_out}/dovrel/changelog.gz
    ${CMAKE_SOURCE_DIR}/assets/fonts/OFL-IBMPlexMono.txt
    ${CMAKE_SOURCE_DIR}/assets/fonts/OFL-InstrumentSans.txt
    ${CMAKE_SOURCE_DIR}/assets/fonts/OFL-Newsreader.txt
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dovrel COMPONENT dovrel)
install(CODE "set(DOVREL_UNIT_SOURCE \"${dovrel_packaging}/dovrel-daemon.service\")
    set(DOVREL_UNIT_KIND user)
    set(DOVREL_UNIT_ARGUMENTS \"\")" COMPONENT dovrel)
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/InstallUnit.cmake COMPONENT dovrel)

# The relay.
if(TARGET dovrel-relay)
    install(TARGETS dovrel-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)
    install(FILES ${dovrel_packaging_out}/dovrel-relay.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT relay)
    install(FILES ${dovrel_packaging}/copyright
        ${dovrel_packaging_out}/dovrel-relay/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dovrel-relay COMPONENT relay)
    install(FILES ${dovrel_packaging}/dovrel-relay-tls.conf
        ${dovrel_packaging}/haproxy-dovrel-relay.cfg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dovrel-relay/examples COMPONENT relay)
    install(CODE "set(DOVREL_UNIT_SOURCE \"${dovrel_packaging}/dovrel-relay.service\")
        set(DOVREL_UNIT_KIND system)
        set(DOVREL_UNIT_ARGUMENTS \"--public-dir ${DOVREL_RELAY_PUBLIC_DIR}\")" COMPONENT relay)
    install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/InstallUnit.cmake COMPONENT relay)
    install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${DOVREL_RELAY_PUBLIC_DIR}/downloads\")"
        COMPONENT relay)
endif()

# `cpack` only packs what is built; scripts/package.sh builds dovrel_packaged first.
# Without this, every `cpack` would first bring every target (tests, benchmarks) up to
# date.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(dovrel_packaged)
add_dependencies(dovrel_packaged dovrel_packaging_files ${DOVREL_PACKAGED_PROGRAMS})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dovrel)
set(CPACK_PACKAGE_VENDOR "The Dovrel developers")
set(CPACK_PACKAGE_CONTACT "The Dovrel developers <packages@dovrel.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description carries its own synopsis line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The units name the installed programs by their final paths, and the relay's public
# directory lies outside the prefix: both need the install to run with DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL dovrel relay)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://dovrel.example/")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Libraries the programs link come from dpkg-shlibdeps; what is loaded at run time
# (QML modules, platform and image plugins) is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_DOVREL_PACKAGE_NAME dovrel)
set(CPACK_DEBIAN_DOVREL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DOVREL_PACKAGE_DEPENDS
    "qt6-qpa-plugins, qt6-wayland, qt6-image-formats-plugins, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-templates, qml6-module-qtquick-window, qml6-module-qtqml-workerscript, qml6-module-qt5compat-graphicaleffects")
# The group key lives in the desktop's secret service.
set(CPACK_DEBIAN_DOVREL_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_DOVREL_DESCRIPTION
    "end-to-end encrypted clipboard sync between your devices
Dovrel keeps the clipboards of one person's devices in step: a text or an
image copied on one device appears on the others. Every clip is sealed with
AES-256-GCM under a key that only the paired devices hold; the relay in
between sees sealed bytes only.

This package holds the desktop application, which lives in the notification
area, and dovrel-cli, its command-line companion with a background daemon.")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME dovrel-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RELAY_DESCRIPTION
    "relay server for the Dovrel clipboard sync
The relay carries sealed clips between the devices of a group over WebSocket
and keeps each room's recent history in SQLite. It never holds a group key or
any plaintext. It also serves the release manifest and packages for the
applications' update check.")

include(CPack)
