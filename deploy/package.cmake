# The Debian package of rigwarden (make deb): programs in /usr/bin, the dashboard and the
# examples in /usr/share/rigwarden, the unit where Debian 12 keeps units, the documentation.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rigwarden)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "rigwarden maintainers <maintainers@users.noreply.c-seed-9d5deccd.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dashboard server for mining devices on a local network")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "rigwarden polls the API service (TCP port 4028) of every configured Avalon 1066\ndevice and serves a dashboard, the devices' statistics as JSON and a Prometheus\nmetrics route over plain HTTP on port 9070, logging every exchange to the\njournal. rigtalk is a small interactive client for talking to a device's API\nport by hand; minersim simulates devices for trying it out.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/deploy/debian/postinst;${PROJECT_SOURCE_DIR}/deploy/debian/prerm;${PROJECT_SOURCE_DIR}/deploy/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# Debian wants the copyright file and a compressed changelog beside the documentation.
set(changelog_gz "${PROJECT_BINARY_DIR}/changelog.gz")
add_custom_command(OUTPUT ${changelog_gz}
                   COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/deploy/debian/changelog > ${changelog_gz}
                   DEPENDS ${PROJECT_SOURCE_DIR}/deploy/debian/changelog)
add_custom_target(debian_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${changelog_gz} deploy/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
include(CPack)
