# Install layout and the Debian package.
#
#   cmake --install build --strip [--prefix /opt/halvorine]   (DESTDIR=... works too)
#   cd build && cpack -G DEB                                  (or: make package)
#
# Every destination follows GNUInstallDirs (CMAKE_INSTALL_SBINDIR, ...MANDIR,
# ...DOCDIR), so a packager's usual -D settings apply.
include(GNUInstallDirs)

# The person or list that answers for the package: its Maintainer field and
# the signature of its changelog.
set(HALVORINE_MAINTAINER "Halvorine Maintainers <maintainers@halvorine.org>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")

install(TARGETS halvorine halvorinectl RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The unit directory that systemd's pkg-config file names, taken relative to
# systemd's own prefix so that it lands under this install's prefix:
# /usr/lib/systemd/system for the package, /usr/local/lib/systemd/system for
# an install from source, both of which systemd reads. An absolute value
# (-DHALVORINE_SYSTEMD_UNITDIR=/lib/systemd/system) is used as it is.
set(halvorine_unitdir_default lib/systemd/system)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  execute_process(
    COMMAND ${PKG_CONFIG_EXECUTABLE} --define-variable=prefix= --define-variable=root_prefix=
            --variable=systemdsystemunitdir systemd
    OUTPUT_VARIABLE halvorine_pc_unitdir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE halvorine_pc_rc ERROR_QUIET)
  string(REGEX REPLACE "^/+" "" halvorine_pc_unitdir "${halvorine_pc_unitdir}")
  if(halvorine_pc_rc EQUAL 0 AND halvorine_pc_unitdir)
    set(halvorine_unitdir_default ${halvorine_pc_unitdir})
  endif()
endif()
set(HALVORINE_SYSTEMD_UNITDIR ${halvorine_unitdir_default} CACHE STRING
    "Where the systemd unit is installed, relative to the prefix unless absolute")

# Debian wants compressed manual pages and changelogs; man reads both forms.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(HALVORINE_MAN_GZ)
foreach(page halvorine.8 halvorinectl.8)
  set(page_gz ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  add_custom_command(
    OUTPUT ${page_gz}
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/man/${page} > ${page_gz}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/${page}
    VERBATIM)
  list(APPEND HALVORINE_MAN_GZ ${page_gz})
endforeach()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
set(HALVORINE_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${HALVORINE_CHANGELOG_GZ}
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_CURRENT_BINARY_DIR}/changelog > ${HALVORINE_CHANGELOG_GZ}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog
  VERBATIM)
add_custom_target(halvorine_docs ALL DEPENDS ${HALVORINE_MAN_GZ} ${HALVORINE_CHANGELOG_GZ})
install(FILES ${HALVORINE_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        FILES_MATCHING PATTERN "*.json" PATTERN "README.md")
install(FILES README.md dist/debian/copyright ${HALVORINE_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the program by its installed path, which is only known at
# install time (cmake --install --prefix, or /usr when CPack stages a
# package). Each install writes its own copy, so that two installs at once
# (the tests do) cannot swap prefixes.
install(CODE "set(halvorine_unit_source [[${CMAKE_CURRENT_SOURCE_DIR}/dist/halvorine.service]])
set(halvorine_unit_staging [[${CMAKE_CURRENT_BINARY_DIR}/unit-staging]])
set(halvorine_sbindir [[${CMAKE_INSTALL_SBINDIR}]])
set(halvorine_unitdir [[${HALVORINE_SYSTEMD_UNITDIR}]])")
install(CODE [[
  foreach(dir sbindir unitdir)
    if(IS_ABSOLUTE "${halvorine_${dir}}")
      set(${dir} "${halvorine_${dir}}")
    else()
      set(${dir} "${CMAKE_INSTALL_PREFIX}/${halvorine_${dir}}")
    endif()
  endforeach()
  file(READ "${halvorine_unit_source}" halvorine_unit)
  string(REPLACE "/usr/sbin/halvorine" "${sbindir}/halvorine" halvorine_unit "${halvorine_unit}")
  string(MD5 halvorine_install_id "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(halvorine_staged "${halvorine_unit_staging}/${halvorine_install_id}/halvorine.service")
  file(WRITE "${halvorine_staged}" "${halvorine_unit}")
  file(INSTALL DESTINATION "${unitdir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${halvorine_staged}")
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvorine)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "halvorine")
set(CPACK_PACKAGE_CONTACT "${HALVORINE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TLS tunnel daemon")
# CPack puts the summary first and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"halvorine listens on TCP ports, in plain TCP or terminating TLS, and carries
every accepted connection to one backend, in plain TCP or TLS, copying bytes
both ways. A root launcher reads the configuration and every certificate and
key, then hands the tunnels to an unprivileged daemon process. halvorinectl
reloads a running daemon (new certificates, keys and tunnels) without
dropping a connection.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# No debug symbols in the package, whatever the build type.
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
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

if(HALVORINE_TESTS)
  add_test(NAME install_layout
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
                   -DUNITDIR=${HALVORINE_SYSTEMD_UNITDIR}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_install.cmake)
  set_tests_properties(install_layout PROPERTIES LABELS e2e TIMEOUT 300)
  add_test(NAME postinst_calls
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/postinst_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/postinst)
  set_tests_properties(postinst_calls PROPERTIES LABELS e2e TIMEOUT 60 SKIP_RETURN_CODE 77)
  find_program(DPKG_DEB_PROGRAM dpkg-deb)
  if(DPKG_DEB_PROGRAM)
    add_test(NAME debian_package
             COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
                     -DMAINTAINER=${HALVORINE_MAINTAINER} -DVERSION=${PROJECT_VERSION}
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_package.cmake)
    set_tests_properties(debian_package PROPERTIES LABELS e2e TIMEOUT 300)
  endif()
endif()
