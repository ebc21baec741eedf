# Debian package (CPack DEB, `make package-deb`): zqvomc with the gateway, the
# driver and the two host libraries it loads beside it, omc-sim, the systemd
# unit and an example site config.
set(ZQV_LIBDIR lib/zqvomc)
install(TARGETS zqvomc omc-sim RUNTIME DESTINATION ${ZQV_LIBDIR})
install(TARGETS ZQVWNOMC QELPRO ZQVWNMM LIBRARY DESTINATION ${ZQV_LIBDIR} RUNTIME DESTINATION ${ZQV_LIBDIR})
# zqvomc finds the driver beside its real path; /usr/bin holds links.
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../${ZQV_LIBDIR}/zqvomc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/zqvomc\" SYMBOLIC)
  file(CREATE_LINK ../${ZQV_LIBDIR}/omc-sim \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/omc-sim\" SYMBOLIC)")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/zqvomc-serve.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/site.example.toml ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/zqvomc)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zqvomc)
set(CPACK_PACKAGE_VENDOR zqvomc)
set(CPACK_PACKAGE_CONTACT "zqvomc maintainers <zqvomc@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OMC 2650 station driver, command-line host and MQTT gateway (zqvomc serve)")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libmosquitto1, libsqlite3-0, libtomlplusplus3, libcpp-httplib0.11")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mosquitto")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The build tree keeps debug information for the tests; the package does not.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
