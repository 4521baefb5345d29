# The Debian package, made with CPack. Installed under /usr: the launcher in
# /usr/bin, the module and the core library in /usr/lib/qorvandstat, the man
# page and the documentation under /usr/share. Run-time dependencies come from
# dpkg-shlibdeps, so libcurl's run-time package is required and nothing of the
# build is.

# Debian wants man pages compressed, without a time stamp in the gzip header.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(qorstat_man_gz ${CMAKE_BINARY_DIR}/qorvandstat.1.gz)
add_custom_command(OUTPUT ${qorstat_man_gz}
  COMMAND ${GZIP_EXECUTABLE} -9nc ${PROJECT_SOURCE_DIR}/man/qorvandstat.1 > ${qorstat_man_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/man/qorvandstat.1
  COMMENT "Compressing the man page")
add_custom_target(qorstat_man ALL DEPENDS ${qorstat_man_gz})
install(FILES ${qorstat_man_gz} DESTINATION share/man/man1)

set(qorstat_changelog_gz ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${qorstat_changelog_gz}
  COMMAND ${GZIP_EXECUTABLE} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${qorstat_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(qorstat_changelog ALL DEPENDS ${qorstat_changelog_gz})
install(FILES ${qorstat_changelog_gz} DESTINATION share/doc/qorvandstat)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/qorvandstat)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qorvandstat)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qorvand")
set(CPACK_PACKAGE_CONTACT "qorvand maintainers <maintainers@qorvand.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send control panel statistics to the statistics collector")
# The extended description, one line of the control file per line here:
# CPack puts the one leading space before each line and turns an empty line
# into " .", as Debian policy lays them out.
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "qorvandstat posts one statistics file of the control panel, with the host"
  "identifier and the panel name, over verified HTTPS to the central"
  "statistics collector, deletes it, and removes stale statistics files from"
  "the stat dir."
  ""
  "The control panel runs it from the directory that holds var/qorstat; the"
  "log goes to var/log/qorvandstat.log there. The host identifier is kept in"
  "/etc/machine-id, which is created when it is missing.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
