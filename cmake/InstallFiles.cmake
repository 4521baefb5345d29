# The files installed beside the programs: the man page, and in the
# documentation directory the build settings (README.md is installed by the
# top-level CMakeLists.txt). debian/ makes the Debian package from this
# installation; its changelog and copyright are debhelper's to install.

# Man pages go compressed, without a time stamp in the gzip header (as
# Debian wants them, and dh_compress leaves a .gz as it is).
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(qorstat_man_gz ${CMAKE_BINARY_DIR}/qorvandstat.1.gz)
add_custom_command(OUTPUT ${qorstat_man_gz}
  COMMAND ${GZIP_EXECUTABLE} -9nc ${PROJECT_SOURCE_DIR}/man/qorvandstat.1 > ${qorstat_man_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/man/qorvandstat.1
  COMMENT "Compressing the man page")
add_custom_target(qorstat_man ALL DEPENDS ${qorstat_man_gz})
install(FILES ${qorstat_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The build-time settings in words, so that an administrator can see where a
# package sends without reading its binary.
if(QORSTAT_CA_FILE STREQUAL "")
  set(qorstat_doc_ca_file "none: the collector's certificate is verified with the system trust store")
  set(qorstat_doc_ca_dir "${QORSTAT_CA_DIR}: the issuer looked up by the hash links that update-ca-certificates "
      "keeps; where the directory has none, libcurl's default CA bundle")
else()
  set(qorstat_doc_ca_file "${QORSTAT_CA_FILE}")
  set(qorstat_doc_ca_dir "the CA file above, with libcurl's own default CA directory")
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
configure_file(${PROJECT_SOURCE_DIR}/cmake/build-settings.in ${CMAKE_BINARY_DIR}/build-settings @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/build-settings DESTINATION ${CMAKE_INSTALL_DOCDIR})
