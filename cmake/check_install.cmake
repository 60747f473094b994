# Test of the install rules: installs the build under a prefix into a staging
# directory (DESTDIR) and checks that everything lands where the manual page,
# the README and the unit say.
# The install is stripped (--strip), as the README says to install.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DUNITDIR=... -P check_install.cmake
set(stage ${BUILD_DIR}/install-check)
set(prefix /opt/halvorine)
file(REMOVE_RECURSE ${stage})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --strip
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()

set(root ${stage}${prefix})
file(GLOB_RECURSE examples RELATIVE ${SOURCE_DIR}/examples ${SOURCE_DIR}/examples/*.json)
set(expected sbin/halvorine sbin/halvorinectl share/man/man8/halvorine.8.gz share/man/man8/halvorinectl.8.gz
    ${UNITDIR}/halvorine.service
    share/doc/halvorine/README.md share/doc/halvorine/copyright share/doc/halvorine/changelog.gz
    share/doc/halvorine/examples/README.md)
foreach(example IN LISTS examples)
  list(APPEND expected share/doc/halvorine/examples/${example})
endforeach()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${root}/${file})
    message(FATAL_ERROR "not installed: ${prefix}/${file}")
  endif()
endforeach()

file(READ ${root}/${UNITDIR}/halvorine.service unit)
if(NOT unit MATCHES "\nExecStart=${prefix}/sbin/halvorine ")
  message(FATAL_ERROR "the installed unit does not start ${prefix}/sbin/halvorine:\n${unit}")
endif()
if(NOT unit MATCHES "\nExecReload=${prefix}/sbin/halvorinectl reload ")
  message(FATAL_ERROR "the installed unit does not reload with ${prefix}/sbin/halvorinectl:\n${unit}")
endif()
find_program(READELF readelf)
if(READELF)
  foreach(program halvorine halvorinectl)
    execute_process(COMMAND ${READELF} -S ${root}/sbin/${program} OUTPUT_VARIABLE sections)
    if(sections MATCHES "\\.debug_info|\\.symtab")
      message(FATAL_ERROR "the installed ${program} is not stripped:\n${sections}")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE ${stage})
