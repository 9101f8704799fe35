# The Debian packages of rigwarden (make deb), one per install component:
# - rigwarden: the service (rigwarden, rigtalk and rigwarden-scan in /usr/bin, the dashboard and the examples
#   in /usr/share/rigwarden, the unit where Debian 12 keeps units, its maintainer scripts,
#   manual pages and documentation);
# - rigwarden-sim: minersim, the device simulator for tests and demonstrations.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rigwarden)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "rigwarden maintainers <maintainers@users.noreply.c-seed-9d5deccd.example>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service sim)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE rigwarden)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/deploy/strip-comments.cmake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME rigwarden)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
    "dashboard server for mining devices on a local network\nrigwarden polls the API service (TCP port 4028) of every configured Avalon,\nAntminer and Whatsminer device once per interval and serves a dashboard, the\ndevices' states and figures as JSON and as Prometheus metrics over plain HTTP\non port 9070, logging to the journal. rigtalk is a small interactive client\nfor talking to a device's API port by hand; rigwarden-scan finds the devices\nof address ranges and proposes their configuration.")
# The maintainer scripts call deb-systemd-helper and deb-systemd-invoke, as debhelper's do.
# SQLite and zlib are opened at run time by the processes that use them (server/dynlib), so
# shlibdeps, which reads only the linked libraries, names neither: they are named here, SQLite
# from 3.35 (the history store's statements use RETURNING), zlib from the version that zlib1g's
# own shlibs file asks for.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS
    "init-system-helpers (>= 1.54~), libsqlite3-0 (>= 3.35), zlib1g (>= 1:1.2.3.3.dfsg-1)")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS "prometheus, prometheus-alertmanager")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/deploy/debian/postinst;${PROJECT_SOURCE_DIR}/deploy/debian/prerm;${PROJECT_SOURCE_DIR}/deploy/debian/postrm;${PROJECT_SOURCE_DIR}/deploy/debian/conffiles")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME rigwarden-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
# Before this version minersim came in the rigwarden package itself.
set(CPACK_DEBIAN_SIM_PACKAGE_BREAKS "rigwarden (<< 1.2.0~)")
set(CPACK_DEBIAN_SIM_PACKAGE_REPLACES "rigwarden (<< 1.2.0~)")
set(CPACK_COMPONENT_SIM_DESCRIPTION
    "simulated mining devices for trying out and testing rigwarden\nminersim serves the API of Avalon, Antminer and Whatsminer style devices on\nloopback addresses, healthy or in a chosen fault (hung, slow, garbage, not\nhashing, a lost hash board, ...), so that rigwarden, its dashboard and its\nalerts can be tried without real devices.")

# Debian wants the copyright file and a compressed changelog beside each package's
# documentation.
set(changelog_gz "${PROJECT_BINARY_DIR}/changelog.gz")
add_custom_command(OUTPUT ${changelog_gz}
                   COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/deploy/debian/changelog > ${changelog_gz}
                   DEPENDS ${PROJECT_SOURCE_DIR}/deploy/debian/changelog)
add_custom_target(debian_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${changelog_gz} deploy/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT service)
# Only in the packages (EXCLUDE_FROM_ALL keeps them out of make install): the simulator
# package's own documentation folder, and lintian's overrides.
install(FILES ${changelog_gz} deploy/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/rigwarden-sim COMPONENT sim EXCLUDE_FROM_ALL)
# The operator's files where Debian keeps configuration, conffiles (deploy/debian/conffiles):
# kept on remove, removed on purge, and an operator's edits survive an upgrade. Only in the
# package: make install leaves /etc alone, and the unit copes without them.
install(FILES deploy/rigwarden.default DESTINATION /etc/default RENAME rigwarden
        COMPONENT service EXCLUDE_FROM_ALL)
install(FILES deploy/asics.example.json DESTINATION /etc/rigwarden RENAME asics.json
        COMPONENT service EXCLUDE_FROM_ALL)
install(FILES deploy/debian/rigwarden.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME rigwarden
        COMPONENT service EXCLUDE_FROM_ALL)
include(CPack)
