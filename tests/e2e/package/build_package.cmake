# Builds the Debian package from the build tree into OUT (emptied first): the one cpack run
# that the package tests share. Usage: cmake -DCONFIG=<CPackConfig.cmake> -DOUT=<dir> -P ...
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(
  COMMAND cpack -G DEB --config "${CONFIG}" -B "${OUT}"
  WORKING_DIRECTORY "${OUT}"
  RESULT_VARIABLE status
  TIMEOUT 600)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${status}")
endif()
