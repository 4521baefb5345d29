# Run by CPack after the files are staged, before the package is made: writes
# debian/shlibs.local in the staging directory, where CPack runs
# dpkg-shlibdeps (and which it removes afterwards), so that libcurl.so.4 maps
# to the libcurl version the client needs (CPACK_QORSTAT_CURL_DEPENDS of the
# configuration). Debian 13's libcurl4t64 provides libcurl4 with its own
# version, so the same dependency holds there.
if(NOT CPACK_QORSTAT_CURL_DEPENDS)
  message(FATAL_ERROR "CPACK_QORSTAT_CURL_DEPENDS is not set")
endif()
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/debian/shlibs.local" "libcurl 4 ${CPACK_QORSTAT_CURL_DEPENDS}\n")
