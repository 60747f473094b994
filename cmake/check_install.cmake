# Test of the install rules: installs the build under a prefix into a staging
# directory (DESTDIR) and checks that everything lands where the manual page,
# the README and the unit say.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -P check_install.cmake
set(stage ${BUILD_DIR}/install-check)
set(prefix /opt/halvorine)
file(REMOVE_RECURSE ${stage})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()

set(root ${stage}${prefix})
file(GLOB_RECURSE examples RELATIVE ${SOURCE_DIR}/examples ${SOURCE_DIR}/examples/*.json)
set(expected sbin/halvorine share/man/man8/halvorine.8.gz lib/systemd/system/halvorine.service
    share/doc/halvorine/README.md share/doc/halvorine/examples/README.md)
foreach(example IN LISTS examples)
  list(APPEND expected share/doc/halvorine/examples/${example})
endforeach()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${root}/${file})
    message(FATAL_ERROR "not installed: ${prefix}/${file}")
  endif()
endforeach()

file(READ ${root}/lib/systemd/system/halvorine.service unit)
if(NOT unit MATCHES "\nExecStart=${prefix}/sbin/halvorine ")
  message(FATAL_ERROR "the installed unit does not start ${prefix}/sbin/halvorine:\n${unit}")
endif()
file(REMOVE_RECURSE ${stage})
