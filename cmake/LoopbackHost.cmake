# qorstat_is_loopback_host(HOST OUT): sets OUT to ON when the collector host
# name HOST names this machine, OFF otherwise. Known, in any letter case and
# with or without a final dot: localhost, localhost.localdomain,
# ip6-localhost, ip6-loopback and every name under .localhost; the IPv4
# addresses of 127.0.0.0/8 (also in the short forms 127.1 and 127.0.1, which
# libcurl reads as 127.0.0.1) and 0.0.0.0; the IPv6 loopback ::1 in brackets
# (as a URL writes it) or without, and its long forms such as 0:0:0:0:0:0:0:1.
# A name that merely starts with one of these (localhost.example.com,
# 127.example.com) is a name like any other.
function(qorstat_is_loopback_host host out)
  string(TOLOWER "${host}" name)
  string(REGEX REPLACE "([^.])\\.$" "\\1" name "${name}")
  set(loopback OFF)
  if(name MATCHES "^(localhost|localhost\\.localdomain|ip6-localhost|ip6-loopback)$"
     OR name MATCHES "^[a-z0-9_-]([a-z0-9_.-]*[a-z0-9_-])?\\.localhost$"
     OR name MATCHES "^127(\\.[0-9]+)?(\\.[0-9]+)?\\.[0-9]+$"
     OR name MATCHES "^0+\\.0+\\.0+\\.0+$"
     OR name MATCHES "^\\[?(0*:)+:?0*1\\]?$")
    set(loopback ON)
  endif()
  set(${out} ${loopback} PARENT_SCOPE)
endfunction()
