# Test of the Debian package: builds it with CPack from the build, then checks
# its control fields, its maintainer scripts, what it installs, that its
# program is stripped, and, where lintian is installed, that lintian finds no
# error.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DMAINTAINER=... -DVERSION=... -P check_package.cmake
set(stage ${BUILD_DIR}/package-check)
file(REMOVE_RECURSE ${stage})
execute_process(
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${stage}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${out}")
endif()
file(GLOB deb ${stage}/halvorine_*.deb)
list(LENGTH deb count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${stage}, found: ${deb}\n${out}")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed:\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect text pattern what)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: no match for ${pattern} in:\n${text}")
  endif()
endfunction()

run(dpkg-deb -f ${deb})
set(control "${out}")
expect("${control}" "(^|\n)Package: halvorine\n" "control")
expect("${control}" "\nVersion: ${VERSION}\n" "control")
string(REPLACE "." "\\." maintainer_pattern "${MAINTAINER}")
expect("${control}" "\nMaintainer: ${maintainer_pattern}\n" "control")
expect("${control}" "\nSection: net\n" "control")
expect("${control}" "\nDepends: [^\n]*adduser" "control")
expect("${control}" "\nDepends: [^\n]*libssl3" "control")
if(MAINTAINER MATCHES "localhost|example\\.")
  message(FATAL_ERROR "the maintainer address is not a real one: ${MAINTAINER}")
endif()

# The maintainer scripts: executable shell that parses, each doing its part
# of the service's life cycle.
run(dpkg-deb -e ${deb} ${stage}/control)
foreach(script postinst prerm postrm)
  set(path ${stage}/control/${script})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "the package has no ${script}")
  endif()
  file(READ ${path} text)
  set(${script} "${text}")
  run(sh -n ${path})
  run(test -x ${path})
endforeach()
# Only while systemd runs, and never failing the package operation.
expect("${postinst}" "if \\[ -d /run/systemd/system \\]; then\n +systemctl --system daemon-reload >/dev/null \\|\\| true"
       "postinst reloads systemd")
expect("${postinst}" "adduser --quiet --system --group" "postinst creates the account")
expect("${prerm}" "if \\[ \"\\$1\" = remove \\]; then\n.*deb-systemd-invoke stop halvorine\\.service.*deb-systemd-helper disable halvorine\\.service.*\nfi\n"
       "prerm stops and disables the unit on removal")
expect("${postrm}" "\\[ \"\\$1\" = purge \\][^\n]*\n +deb-systemd-helper purge halvorine\\.service" "postrm purges the unit's state")
if(postrm MATCHES "deluser|userdel")
  message(FATAL_ERROR "postrm removes the system account, which Debian keeps:\n${postrm}")
endif()

run(dpkg-deb -c ${deb})
foreach(file ./usr/sbin/halvorine ./usr/sbin/halvorinectl ./usr/share/man/man8/halvorine.8.gz
        ./usr/share/man/man8/halvorinectl.8.gz ./usr/lib/systemd/system/halvorine.service
        ./usr/share/doc/halvorine/copyright ./usr/share/doc/halvorine/changelog.gz
        ./usr/share/doc/halvorine/examples/README.md)
  string(REPLACE "." "\\." pattern "${file}")
  expect("${out}" " ${pattern}\n" "package contents")
endforeach()

run(dpkg-deb -x ${deb} ${stage}/root)
file(READ ${stage}/root/usr/lib/systemd/system/halvorine.service unit)
expect("${unit}" "\nExecStart=/usr/sbin/halvorine " "the unit")
expect("${unit}" "\nExecReload=/usr/sbin/halvorinectl reload " "the unit")
find_program(READELF readelf)
if(READELF)
  foreach(program halvorine halvorinectl)
    run(${READELF} -S ${stage}/root/usr/sbin/${program})
    if(out MATCHES "\\.debug_info|\\.symtab")
      message(FATAL_ERROR "the packaged ${program} is not stripped:\n${out}")
    endif()
  endforeach()
endif()

find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} --allow-root ${deb} OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "lintian:\n${out}${err}")
  if(out MATCHES "(^|\n)E: ")
    message(FATAL_ERROR "lintian reports errors:\n${out}${err}")
  endif()
else()
  message(STATUS "lintian is not installed; skipped")
endif()
file(REMOVE_RECURSE ${stage})
