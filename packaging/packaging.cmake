# Installation and the Debian package of the controller service. Included at the end of the
# top-level CMakeLists.txt.
#
#   cmake --install <build> [--prefix /usr/local]   executable, systemd unit, configuration
#   cpack --config <build>/CPackConfig.cmake -G DEB  controller_<version>_<arch>.deb (prefix /usr)

include(GNUInstallDirs)

set(CONTROLLER_SYSTEMD_UNITDIR "" CACHE STRING
  "systemd system unit folder, absolute or relative to the install prefix (default lib/systemd/system)")

install(TARGETS controller RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT controller)
install(CODE "
  set(CONTROLLER_PACKAGING_SOURCE \"${CMAKE_CURRENT_LIST_DIR}\")
  set(CONTROLLER_PACKAGING_BINARY \"${CMAKE_BINARY_DIR}/packaging\")
  set(CONTROLLER_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(CONTROLLER_INSTALL_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(CONTROLLER_SYSTEMD_UNITDIR \"${CONTROLLER_SYSTEMD_UNITDIR}\")
" COMPONENT controller)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install-service.cmake COMPONENT controller)

# Only the service goes into the package, whatever else the tree may install one day.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};controller;/")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME controller)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host daemon that installs and runs agents for an Agency")
set(CPACK_PACKAGE_DESCRIPTION
  "The controller connects to an Agency over gRPC, downloads agent packages from WebDAV,\nunpacks them and runs the agents as child processes on the Agency's command.")
set(CPACK_PACKAGE_CONTACT "controller maintainers <root@localhost>" CACHE STRING
  "Maintainer field of the Debian package")
# The unit and the configuration live under /etc and /usr/lib/systemd: the system prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

if(CONTROLLER_TESTS)
  add_test(NAME package_test
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test-package.sh ${CMAKE_BINARY_DIR})
  # Exit code 77: the machine cannot run the test (not root, no dpkg, the package already
  # installed by someone); the script says why.
  set_tests_properties(package_test PROPERTIES
    LABELS packaging SKIP_RETURN_CODE 77 RESOURCE_LOCK dpkg TIMEOUT 300)
endif()
