# cmake --install of a loopback build: refused with the reason while nothing
# allows it, so that nothing is copied; carried out when the environment
# allows it; and not guarded at all in a loopback build configured to allow it.
# Usage: cmake -DSOURCE_DIR=<project> -DBUILD_DIR=<loopback build dir> -DWORK_DIR=<scratch dir>
#        -P loopback_install_refused.cmake

foreach(var SOURCE_DIR BUILD_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")

# Refused: a failing status, the reason and the way out, and an empty prefix.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=QORSTAT_ALLOW_LOOPBACK_INSTALL
          ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/refused
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "the loopback build was installed without being allowed:\n${out}${err}")
endif()
foreach(text "Refusing to install a loopback build" "collector 'localhost'" "QORSTAT_ALLOW_LOOPBACK_INSTALL=1")
  string(FIND "${err}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the refusal does not say \"${text}\":\n${err}")
  endif()
endforeach()
file(GLOB_RECURSE installed "${WORK_DIR}/refused/*")
if(installed)
  message(FATAL_ERROR "the refused installation copied files: ${installed}")
endif()

# Allowed through the environment at install time.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QORSTAT_ALLOW_LOOPBACK_INSTALL=1
          ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/allowed
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the allowed installation failed:\n${out}${err}")
endif()
if(NOT EXISTS "${WORK_DIR}/allowed/lib/qorvandstat/qorvandstat.so")
  message(FATAL_ERROR "the allowed installation did not install the module:\n${out}")
endif()

# Allowed in the cache: a loopback configuration (the loopback preset, in a
# directory of its own) made with the setting on carries no refusal in its
# install script, one made without it does.
foreach(allow ON OFF)
  set(dir "${WORK_DIR}/configured-${allow}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} --preset loopback -B ${dir} -DBUILD_TESTING=OFF
            -DQORSTAT_ALLOW_LOOPBACK_INSTALL=${allow}
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring a loopback build failed:\n${out}${err}")
  endif()
  file(READ "${dir}/cmake_install.cmake" script)
  string(FIND "${script}" "Refusing to install a loopback build" at)
  if(allow AND NOT at EQUAL -1)
    message(FATAL_ERROR "a loopback build configured with QORSTAT_ALLOW_LOOPBACK_INSTALL=ON still refuses to install")
  elseif(NOT allow AND at EQUAL -1)
    message(FATAL_ERROR "a loopback build configured without QORSTAT_ALLOW_LOOPBACK_INSTALL does not refuse to install")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
