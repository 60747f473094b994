# Install layout and the Debian package.
#
#   cmake --install build [--prefix /opt/halvorine]     (DESTDIR=... works too)
#   cd build && cpack -G DEB                            (or: make package)
#
# The program itself installs to sbin by the rule in CMakeLists.txt.
include(GNUInstallDirs)

set(HALVORINE_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed, relative to the prefix unless absolute")

# Debian wants compressed manual pages; man reads both forms.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(HALVORINE_MAN_GZ ${CMAKE_CURRENT_BINARY_DIR}/halvorine.8.gz)
add_custom_command(
  OUTPUT ${HALVORINE_MAN_GZ}
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/man/halvorine.8 > ${HALVORINE_MAN_GZ}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/halvorine.8
  VERBATIM)
add_custom_target(halvorine_man ALL DEPENDS ${HALVORINE_MAN_GZ})
install(FILES ${HALVORINE_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        FILES_MATCHING PATTERN "*.json" PATTERN "README.md")
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the program by its installed path, which is only known at
# install time (cmake --install --prefix, or /usr when CPack stages a package).
set(HALVORINE_UNIT_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/dist/halvorine.service)
set(HALVORINE_UNIT_STAGED ${CMAKE_CURRENT_BINARY_DIR}/halvorine.service)
install(CODE "set(halvorine_unit_source [[${HALVORINE_UNIT_SOURCE}]])
set(halvorine_unit_staged [[${HALVORINE_UNIT_STAGED}]])")
install(CODE [[
  file(READ "${halvorine_unit_source}" halvorine_unit)
  string(REPLACE "/usr/sbin/halvorine" "${CMAKE_INSTALL_PREFIX}/sbin/halvorine"
         halvorine_unit "${halvorine_unit}")
  file(WRITE "${halvorine_unit_staged}" "${halvorine_unit}")
]])
install(FILES ${HALVORINE_UNIT_STAGED} DESTINATION ${HALVORINE_SYSTEMD_UNITDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvorine)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "halvorine")
set(CPACK_PACKAGE_CONTACT "halvorine maintainers <halvorine@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TLS tunnel daemon")
# CPack puts the summary first and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"halvorine listens on TCP ports, in plain TCP or terminating TLS, and carries
every accepted connection to one backend, in plain TCP or TLS, copying bytes
both ways. A root launcher reads the configuration and every certificate and
key, then hands the tunnels to an unprivileged daemon process.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps (dpkg-dev) names the libraries the binary links against,
# libssl3 among them, with their versions; without it they are named here.
# adduser creates the account of the postinst script.
find_program(DPKG_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3 (>= 3.0.0), libstdc++6 (>= 11), libgcc-s1, libc6 (>= 2.34), adduser")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

if(HALVORINE_TESTS)
  add_test(NAME install_layout
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_install.cmake)
  set_tests_properties(install_layout PROPERTIES LABELS e2e)
endif()
