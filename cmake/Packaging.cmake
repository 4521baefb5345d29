# The Debian package, made with CPack. Installed under /usr: the launcher in
# /usr/bin, the module and the core library in /usr/lib/qorvandstat, the man
# page and the documentation under /usr/share. Run-time dependencies come from
# dpkg-shlibdeps, so libcurl's run-time package is required and nothing of the
# build is; libcurl's at the version the client needs (see packaging/shlibs.cmake).

# Debian wants man pages compressed, without a time stamp in the gzip header.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(qorstat_man_gz ${CMAKE_BINARY_DIR}/qorvandstat.1.gz)
add_custom_command(OUTPUT ${qorstat_man_gz}
  COMMAND ${GZIP_EXECUTABLE} -9nc ${PROJECT_SOURCE_DIR}/man/qorvandstat.1 > ${qorstat_man_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/man/qorvandstat.1
  COMMENT "Compressing the man page")
add_custom_target(qorstat_man ALL DEPENDS ${qorstat_man_gz})
install(FILES ${qorstat_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(qorstat_changelog_gz ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${qorstat_changelog_gz}
  COMMAND ${GZIP_EXECUTABLE} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${qorstat_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(qorstat_changelog ALL DEPENDS ${qorstat_changelog_gz})
install(FILES ${qorstat_changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The build-time settings in words, so that an administrator can see where a
# package sends without reading its binary.
if(QORSTAT_CA_FILE STREQUAL "")
  set(qorstat_doc_ca_file "none: the collector's certificate is verified with the system trust store")
else()
  set(qorstat_doc_ca_file "${QORSTAT_CA_FILE}")
endif()
if(IS_ABSOLUTE "${QORSTAT_MACHINE_ID_PATH}")
  set(qorstat_doc_id_file "${QORSTAT_MACHINE_ID_PATH}")
else()
  set(qorstat_doc_id_file "${QORSTAT_MACHINE_ID_PATH} (relative to the working directory of each run)")
endif()
if(QORSTAT_LOOPBACK)
  set(qorstat_doc_kind "a loopback test build, for the project's own checks; not for a host")
else()
  set(qorstat_doc_kind "a production build")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/build-settings.in ${CMAKE_BINARY_DIR}/build-settings @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/build-settings DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Installing with --strip (as CPack does) also drops the .comment sections,
# the compiler's version notes, which nothing reads at run time. CMake's own
# strip step of each target runs before this one.
string(CONFIGURE [=[
if(CMAKE_INSTALL_DO_STRIP)
  foreach(file "@CMAKE_INSTALL_BINDIR@/$<TARGET_FILE_NAME:qorvandstat_installed>"
               "@QORSTAT_PRIVATE_LIBDIR@/$<TARGET_FILE_NAME:qorvandstat>"
               "@QORSTAT_PRIVATE_LIBDIR@/$<TARGET_FILE_NAME:vand>")
    execute_process(COMMAND "@CMAKE_STRIP@" --remove-section=.comment "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${file}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "@CMAKE_STRIP@ --remove-section=.comment ${file} failed")
    endif()
  endforeach()
endif()
]=] qorstat_strip_comment @ONLY)
install(CODE "${qorstat_strip_comment}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qorvandstat)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qorvand")
set(CPACK_PACKAGE_CONTACT "qorvand maintainers <maintainers@qorvand.com>")
# The extended description, one line of the control file per line here:
# CPack puts the one leading space before each line and turns an empty line
# into " .", as Debian policy lays them out.
if(NOT QORSTAT_LOOPBACK)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send control panel statistics to the statistics collector")
  string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "qorvandstat posts one statistics file of the control panel, with the host"
    "identifier and the panel name, over verified HTTPS to the central"
    "statistics collector, deletes it, and removes stale statistics files from"
    "the stat dir."
    ""
    "The control panel runs it from the directory that holds var/qorstat; the"
    "log goes to var/log/qorvandstat.log there. The host identifier is kept in"
    "/etc/machine-id, which is created when it is missing.")
else()
  # A package of a loopback build (made only when its installation is
  # allowed) says what it is in its version and its description, so that it
  # cannot be taken for the production package.
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION}~loopback)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test build: posts to ${QORSTAT_COLLECTOR_HOST}, not for production hosts")
  string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A loopback test build of qorvandstat, made by the project's own install"
    "checks: it posts to the collector on ${QORSTAT_COLLECTOR_HOST}, verified with the"
    "CA file ${qorstat_doc_ca_file}, and keeps its host identifier in"
    "${qorstat_doc_id_file}."
    ""
    "It sends nothing to the statistics collector; install the production"
    "package on a host instead.")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# dpkg-shlibdeps takes libcurl's minimum version from the symbols the
# binaries use, but the client needs options of a later version: a
# package-local shlibs entry, which dpkg-shlibdeps prefers, says so.
set(CPACK_QORSTAT_CURL_DEPENDS "libcurl4 (>= ${QORSTAT_CURL_MIN_VERSION})")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/shlibs.cmake)
# The libraries lie in a private directory that ldconfig never reads, so the
# package needs no maintainer scripts, and it has none. CPack (3.25 has no
# switch for it) writes a postinst and a postrm that call ldconfig for any
# library under /usr/lib unless files of those names are listed here; listed
# files that do not exist suppress them and add nothing (CPack warns that
# they are missing).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/no-maintainer-scripts/postinst ${CMAKE_BINARY_DIR}/no-maintainer-scripts/postrm)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
