# Runs the demo with bad command lines; each must exit 2, print nothing on
# standard output and say why on standard error.
#   cmake -D DEMO=<demo executable> [-D EMULATOR=<runner>] -P check_usage_errors.cmake
# Each case: "<arguments>|<text expected on standard error>".
set(cases
  "--producers 0|--producers wants a whole number from 1 to 256, not '0'"
  "--consumers x|--consumers wants a whole number"
  "--seconds 0|--seconds wants a number of seconds above 0"
  "--seconds=5s|--seconds wants a number of seconds"
  "--depth -1|--depth wants a whole number from 0"
  "--depth|--depth needs a value"
  "--library=|--library needs a file name"
  "--threads 4|unknown option '--threads'"
  "extra|unexpected argument 'extra'"
  "--mode twice|--mode wants both, produce or consume, not 'twice'"
  "--help=yes|--help takes no value")
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} arguments)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${case}" ${bar} -1 expected)
  separate_arguments(arguments UNIX_COMMAND "${arguments}")
  execute_process(COMMAND ${EMULATOR} ${DEMO} ${arguments}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${err}" "${expected}" at)
  if(NOT rc EQUAL 2 OR at EQUAL -1 OR NOT out STREQUAL "")
    message(SEND_ERROR "demo ${arguments}: exit ${rc}, stdout '${out}', stderr '${err}'; "
                       "expected exit 2 and '${expected}'")
  endif()
endforeach()

execute_process(COMMAND ${EMULATOR} ${DEMO} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "usage: qo_demo_host")
  message(SEND_ERROR "demo --help: exit ${rc}, stdout '${out}'")
endif()
