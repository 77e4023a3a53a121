# Runs the sanitized host RUNS times and counts the race detector's reports;
# fails unless every run exits 0 with none.
#   cmake -DHOST=<program> -DRUNS=<n> -P count_race_reports.cmake
set(reports 0)
set(failed 0)
foreach(run RANGE 1 ${RUNS})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "TSAN_OPTIONS=halt_on_error=0:exitcode=0"
            ${HOST}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  string(REGEX MATCHALL "WARNING: ThreadSanitizer:" found "${err}")
  list(LENGTH found n)
  math(EXPR reports "${reports} + ${n}")
  if(NOT rc EQUAL 0)
    math(EXPR failed "${failed} + 1")
  endif()
  if(n GREATER 0 AND NOT first_report)
    set(first_report "${err}")
  endif()
endforeach()
string(STRIP "${out}" out)
message("${out}")
message("race host under the thread sanitizer: ${RUNS} runs, ${reports} reports, ${failed} failed runs")
if(reports GREATER 0 OR failed GREATER 0)
  message(FATAL_ERROR "${first_report}")
endif()
