# Install rules and the Debian package (cpack -G DEB from the build folder; scripts/package runs
# the whole road). Nothing here adds work to the default build: the man pages are made by the
# target nuv_man, which only scripts/package and the package test build.

include(GNUInstallDirs)

set(NUV_PACKAGE_MAINTAINER "nuv-agent maintainers <maintainers@users.noreply.c-seed-46d97a13.example>"
  CACHE STRING "Maintainer field of the Debian package: Name <address>")
set(NUV_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(NUV_MAN_DIR ${CMAKE_BINARY_DIR}/man)
# The package's documentation folder is named after the package, not after the CMake project.
set(NUV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/nuv-agent)
# The Debian version is the agent's own: "6.5.0-3" is upstream 6.5.0, package revision 3.
string(REGEX MATCH "^([^-]+)(-(.+))?$" _nuv_version_parts "${NUV_AGENT_VERSION}")
set(NUV_DEB_UPSTREAM_VERSION ${CMAKE_MATCH_1})
set(NUV_DEB_REVISION ${CMAKE_MATCH_3})
if(NOT NUV_DEB_REVISION)
  set(NUV_DEB_REVISION 1)
endif()

# Every directory the package creates is 0755 whatever the umask of the machine that packs it.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS nuv-agent nuv-assets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${NUV_PACKAGE_DIR}/systemd/nuv-agent.service DESTINATION lib/systemd/user)
install(FILES ${NUV_PACKAGE_DIR}/examples/agent.ini ${NUV_PACKAGE_DIR}/examples/agent.env
  DESTINATION ${NUV_DOC_DIR}/examples)
install(FILES ${NUV_PACKAGE_DIR}/debian/copyright DESTINATION ${NUV_DOC_DIR})

# changelog.Debian.gz: one entry for the packaged version, made at configure time (one small
# file). gzip -9n: lintian wants maximal compression and no time stamp in the gzip header; the
# entry's date honours SOURCE_DATE_EPOCH.
set(NUV_DEB_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
string(TIMESTAMP NUV_DEB_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${NUV_PACKAGE_DIR}/debian/changelog.Debian.in ${NUV_DEB_CHANGELOG} @ONLY)
execute_process(COMMAND gzip -9nc ${NUV_DEB_CHANGELOG} OUTPUT_FILE ${NUV_DEB_CHANGELOG}.gz
  COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${NUV_DEB_CHANGELOG}.gz DESTINATION ${NUV_DOC_DIR})

# Man pages from the programs' own --help. Neither program has --version, so help2man is given
# the version text. The help texts show the defaults that the environment and the home folder
# give; help2man runs them in an empty environment with HOME=~ so that the page shows
# "~/.vorlanNUV.ini" and the built-in defaults, not the packer's. packaging/man/<program>.h2m adds
# the sections that --help does not have (files, environment, see also).
find_program(NUV_HELP2MAN help2man)
set(NUV_MAN_PAGES)
foreach(prog IN ITEMS nuv-agent nuv-assets)
  if(prog STREQUAL "nuv-agent")
    set(summary "join a test machine to a NUV server as an execution environment")
  else()
    set(summary "read and change a NUV server's Versioned Asset Manager from a shell")
  endif()
  add_custom_command(OUTPUT ${NUV_MAN_DIR}/${prog}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${NUV_MAN_DIR}
    COMMAND env -i PATH=/usr/bin:/bin HOME=~ ${NUV_HELP2MAN} --no-info
      --version-string=${NUV_AGENT_VERSION} --name=${summary} --section=1
      --include=${NUV_PACKAGE_DIR}/man/${prog}.h2m
      --output=${NUV_MAN_DIR}/${prog}.1 $<TARGET_FILE:${prog}>
    COMMAND gzip -9nf ${NUV_MAN_DIR}/${prog}.1
    DEPENDS ${prog} ${NUV_PACKAGE_DIR}/man/${prog}.h2m
    COMMENT "Man page of ${prog} from its --help"
    VERBATIM)
  list(APPEND NUV_MAN_PAGES ${NUV_MAN_DIR}/${prog}.1.gz)
endforeach()
add_custom_target(nuv_man DEPENDS ${NUV_MAN_PAGES})
install(FILES ${NUV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nuv-agent)
set(CPACK_PACKAGE_VENDOR "Vorlan")
set(CPACK_PACKAGE_CONTACT "${NUV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${NUV_DEB_UPSTREAM_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NUV execution-environment agent for Vorlan Functional")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# lintian refuses unstripped programs; the debug information stays in the build folder.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME nuv-agent)
set(CPACK_DEBIAN_PACKAGE_VERSION ${NUV_DEB_UPSTREAM_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${NUV_DEB_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NUV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack puts the summary above this text as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "nuv-agent joins a test machine to a NUV test-automation server as one
execution environment: it holds a websocket to the server, starts and
supervises the Vorlan Functional test tool, relays its commands and results,
serves file actions on the test suites and downloads versioned suites.
nuv-assets reads and changes the server's Versioned Asset Manager from a
shell. A systemd user unit runs the agent in the logged-in user's session.")
include(CPack)

if(NUV_BUILD_TESTS AND NOT NUV_SANITIZE)
  # Packs the already built programs (no second build), then checks the package's file list,
  # lintian, the user unit and the example settings. Sanitizer builds are never packaged.
  add_test(NAME packaging
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/packaging/check_package.py
      --build-dir ${CMAKE_BINARY_DIR})
  set_tests_properties(packaging PROPERTIES TIMEOUT 600 LABELS packaging)
endif()
