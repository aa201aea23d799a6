# Configures the source tree through a folder whose name holds characters
# that mean something in a pattern ("c++", as in ~/c++/tolvarine): a build
# that picks sources by path must still configure there.
#   SOURCE  the source tree; WORK  a scratch folder, emptied first.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/c++)
file(CREATE_LINK ${SOURCE} ${WORK}/c++/tolvarine SYMBOLIC)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${WORK}/c++/tolvarine -B ${WORK}/build -DTOLVARINE_BUILD_TESTS=OFF
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
file(REMOVE_RECURSE ${WORK})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring under ${WORK}/c++ failed:\n${output}")
endif()
