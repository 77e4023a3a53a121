# Fails when a data section of LIBRARY (initialised, zero-filled or
# thread-local) is larger than LIMIT bytes: the library carries no large
# static table, in its file or in its zero-filled storage.
#   cmake -DLIBRARY=<file> -DOBJDUMP=<objdump> -DLIMIT=<bytes> -P check_sections.cmake
execute_process(COMMAND ${OBJDUMP} -h ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -h ${LIBRARY} failed: ${rc}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(largest 0)
set(largest_name "")
foreach(line IN LISTS lines)
  # "  Idx Name          Size      VMA ..."
  if(line MATCHES "^ *[0-9]+ +([^ ]+) +([0-9a-fA-F]+) ")
    set(name ${CMAKE_MATCH_1})
    set(hex ${CMAKE_MATCH_2})
    if(NOT name MATCHES "^\\.(data|bss|tdata|tbss)")
      continue()
    endif()
    math(EXPR bytes "0x${hex}")
    if(bytes GREATER largest)
      set(largest ${bytes})
      set(largest_name ${name})
    endif()
  endif()
endforeach()
file(SIZE ${LIBRARY} file_bytes)
message("library sections: the largest is ${largest_name}, ${largest} bytes; the file ${file_bytes} bytes")
if(largest GREATER LIMIT)
  message(FATAL_ERROR "section ${largest_name} is ${largest} bytes, above ${LIMIT}")
endif()
