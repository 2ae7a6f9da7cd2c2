# The operator's Debian package, mivora-updated_<version>_<arch>.deb (cmake --preset release, then
# cmake --build --preset release --target package): the update server and the release tool in
# /usr/bin, the example config as the conffile /etc/mivora-updated.json, and a systemd unit.
# The files that go into it beside the programs are in packaging/deb/.
set(deb ${CMAKE_SOURCE_DIR}/packaging/deb)
set(doc share/doc/mivora-updated)

set(MIVORA_PACKAGE_MAINTAINER "Mivora maintainers <maintainers@mivora.example>" CACHE STRING
  "Maintainer field of the Debian package")

# The newest changelog entry must name the version being packaged.
file(STRINGS ${deb}/changelog first_line LIMIT_COUNT 1)
if(NOT first_line MATCHES "^mivora-updated \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/deb/changelog: the first line is no changelog entry: ${first_line}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/deb/changelog: the newest entry is ${CMAKE_MATCH_1}, the project is "
                      "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()
# The changelog and the manual pages, compressed as Debian's tools do it: -9, and -n so that the
# file's own time is not recorded.
set(packaging ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(compressed "")
foreach(file changelog mivora-updated.1 mivora-release.1)
  add_custom_command(OUTPUT ${packaging}/${file}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging}
    COMMAND gzip -9n -c ${deb}/${file} > ${packaging}/${file}.gz
    DEPENDS ${deb}/${file} VERBATIM)
  list(APPEND compressed ${packaging}/${file}.gz)
endforeach()
add_custom_target(deb_compressed_docs ALL DEPENDS ${compressed})

install(TARGETS mivora-updated mivora-release RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/server/mivora-updated.example.json DESTINATION /etc
  RENAME mivora-updated.json)
install(FILES ${deb}/mivora-updated.service DESTINATION /lib/systemd/system)
install(FILES ${deb}/copyright ${packaging}/changelog.gz DESTINATION ${doc})
install(FILES ${packaging}/mivora-updated.1.gz ${packaging}/mivora-release.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/server/README.md DESTINATION ${doc})
install(FILES ${CMAKE_SOURCE_DIR}/tools/release/README.md DESTINATION ${doc} RENAME mivora-release.md)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mivora-updated)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MIVORA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "update server and release tool of the Mivora launcher
mivora-updated answers the Mivora launcher's two requests on TCP port 53000:
it grants each new installation its identifier, stored durably in SQLite,
and tells installations which upgrade is published and on which FTP server.
It runs as a systemd service (mivora-updated.service) configured by
/etc/mivora-updated.json, which it re-reads on reload.
.
mivora-release makes the maker's key pair and signs and checks the upgrade
folders that launchers download.")
# Runtime libraries as dpkg-shlibdeps finds them (libc6, libstdc++6, libsqlite3-0, libssl3, libbz2-1.0, ...);
# procps for /bin/kill, which the unit's reload runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
# mivora-release sign --previous runs bsdiff to make deltas; without it, everything else still works.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bsdiff")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb}/conffiles ${deb}/postinst ${deb}/prerm ${deb}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
