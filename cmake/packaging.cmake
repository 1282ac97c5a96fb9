# Installing the relay as a system service, and its Debian package.
#
# `cmake --install build --prefix /usr` puts the programs in /usr/bin, the
# manual pages under /usr/share/man, the configuration in /etc/orlim and the
# unit in /lib/systemd/system (those two at these places whatever the prefix:
# the unit runs /usr/bin/orlim-proxy -config /etc/orlim/proxy.yaml).
# `make deb` packs the same files with CPack.

include(GNUInstallDirs)

find_program(ORLIM_SCDOC scdoc REQUIRED)
find_program(ORLIM_PERL perl REQUIRED)

# The operator's documentation pages, which the manual pages refer to.
set(ORLIM_OPERATOR_DOCS ${CMAKE_SOURCE_DIR}/docs/configuration.md
    ${CMAKE_SOURCE_DIR}/docs/operations.md ${CMAKE_SOURCE_DIR}/docs/recording.md)
install(FILES ${ORLIM_OPERATOR_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual pages: the options and keys tables are read from those pages.
set(ORLIM_MAN_PAGES orlim-proxy.8 orlim-sim.1 orlim-dump.1 orlim-tap.1)
set(ORLIM_MAN_OUTPUTS)
foreach(page ${ORLIM_MAN_PAGES})
  set(template ${CMAKE_SOURCE_DIR}/packaging/man/${page}.scd)
  set(output ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(
    OUTPUT ${output}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DTEMPLATE=${template}
            -DOUTPUT=${output} -P ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
    DEPENDS ${template} ${ORLIM_OPERATOR_DOCS} ${CMAKE_SOURCE_DIR}/scripts/man-page
            ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
    COMMENT "Manual page ${page}")
  list(APPEND ORLIM_MAN_OUTPUTS ${output}.gz)
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${output}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man ALL DEPENDS ${ORLIM_MAN_OUTPUTS})

install(TARGETS orlim-proxy orlim-sim orlim-dump orlim-tap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/proxy.yaml DESTINATION /etc/orlim)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/orlim-proxy.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package's version: counted commits and the commit, so that each build of
# a later commit is a newer package.
execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE ORLIM_COMMITS OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE ORLIM_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(ORLIM_COMMITS STREQUAL "" OR ORLIM_COMMIT STREQUAL "")
  set(ORLIM_PACKAGE_VERSION "0.1.0")
else()
  set(ORLIM_PACKAGE_VERSION "0.1.${ORLIM_COMMITS}+g${ORLIM_COMMIT}")
endif()

# The changelog that lintian asks of a native package, one entry for this build.
string(TIMESTAMP ORLIM_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ORLIM_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
file(WRITE ${ORLIM_CHANGELOG}
  "orlim-proxy (${ORLIM_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Built from commit ${ORLIM_COMMIT}.\n\n"
  " -- orlim-proxy maintainers <orlim-proxy@example.org>  ${ORLIM_CHANGELOG_DATE}\n")
add_custom_command(
  OUTPUT ${ORLIM_CHANGELOG}.gz
  COMMAND gzip -9nkf ${ORLIM_CHANGELOG}
  DEPENDS ${ORLIM_CHANGELOG})
add_custom_target(changelog ALL DEPENDS ${ORLIM_CHANGELOG}.gz)
install(FILES ${ORLIM_CHANGELOG}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orlim-proxy)
set(CPACK_PACKAGE_VERSION ${ORLIM_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "orlim-proxy maintainers <orlim-proxy@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "radar relay: framed TCP messages to broadcast and control ports")
set(CPACK_PACKAGE_DESCRIPTION
    "orlim-proxy keeps one TCP link to a radar and relays every frame it reads\n"
    "to the clients of its broadcast ports, each with a filter of message types,\n"
    "to a two-way control port, and to dump files, with an HTTP status service\n"
    "and a metrics endpoint. It runs as a system service with readiness and\n"
    "watchdog notification. The package also holds orlim-sim, a radar\n"
    "simulator, and orlim-dump, which lists and checks dump files.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
include(CPack)
