# The collector host names that make a loopback build: every usual spelling
# of this machine, in any letter case, does, and a name that merely looks
# like one does not. Then the same through a whole configure: a
# build-loopback* directory is accepted with a loopback spelling and refused
# with a production-looking name.
# Usage: cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch dir> -P loopback_host_names.cmake

foreach(var SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
include(${SOURCE_DIR}/cmake/LoopbackHost.cmake)

set(loopback_names
  localhost LOCALHOST LocalHost localhost. localhost.localdomain LocalHost.LocalDomain
  ip6-localhost IP6-LOCALHOST ip6-loopback panel.localhost Stat.LOCALHOST a.b-c.localhost.
  127.0.0.1 127.0.0.53 127.255.255.254 127.1 127.0.1
  ::1 [::1] 0:0:0:0:0:0:0:1 [0:0:0:0:0:0:0:1] 0.0.0.0)
set(production_names
  stat.qorvand.com STAT.QORVAND.COM localhost.example.com LOCALHOST.example.com localhost.localdomain.example.com
  127.example.com 127.0.0.1.example.com mylocalhost localhostx localhost-2 ip6-localhost.example.com
  .localhost localhost.. 128.0.0.1 1.127.0.0.1 1270.0.0.1 10.0.0.1 0.0.0.1 ::2 ::11 [::1]x 2001:db8::1 [2001:db8::1])

set(failures "")
foreach(name IN LISTS loopback_names)
  qorstat_is_loopback_host("${name}" is_loopback)
  if(NOT is_loopback)
    string(APPEND failures "\n  '${name}' is not taken for this machine")
  endif()
endforeach()
foreach(name IN LISTS production_names)
  qorstat_is_loopback_host("${name}" is_loopback)
  if(is_loopback)
    string(APPEND failures "\n  '${name}' is taken for this machine")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "collector host names read wrongly:${failures}")
endif()

# Through the configure of the project: the guard of the build directories.
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build-loopback-names -DBUILD_TESTING=OFF
          -DQORSTAT_COLLECTOR_HOST=Ip6-LocalHost
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a loopback directory configured with collector 'Ip6-LocalHost' is refused:\n${out}${err}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build-loopback-production-name -DBUILD_TESTING=OFF
          -DQORSTAT_COLLECTOR_HOST=localhost.example.com
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
# CMake wraps the lines of its messages: the words are compared on one line.
string(REGEX REPLACE "[ \n]+" " " err "${err}")
string(FIND "${err}" "is a loopback build directory, but it is configured with production settings" at)
if(status EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "a loopback directory configured with collector 'localhost.example.com' is not refused "
          "as a production configuration:\n${out}${err}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
