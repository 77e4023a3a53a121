# Runs COMMAND (a ;-list) and fails unless it exits 0 with exactly the text
# of the file EXPECTED on standard output.
#   cmake -DCOMMAND=... -DEXPECTED=<file> -P compare_output.cmake
execute_process(COMMAND ${COMMAND} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(READ "${EXPECTED}" want)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exit ${rc}: ${err}")
endif()
if(NOT out STREQUAL want)
  message(FATAL_ERROR "output differs.\n-- got:\n${out}-- expected:\n${want}")
endif()
