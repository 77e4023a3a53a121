# qo_sweep_test(<name> SOURCES <files...> LIBS <targets...> LABELS <labels...>)
# One CTest test per binary: a sweep prints its closing figure over all its
# cases, so they run in one process.
function(qo_sweep_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  # The checks read the queue's fields and its wrappers' status directly.
  target_compile_options(${name} PRIVATE -fno-access-control)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
endfunction()
