# Checks that a shared library exports exactly the expected functions under
# their plain names, and (for a DLL) that it needs no mingw runtime DLL and
# imports nothing of Windows 8.
#
#   cmake -DLIBRARY=<file> -DOBJDUMP=<objdump> -DFORMAT=elf|pe
#         -DEXPECTED=CreateObject,QueryObjects,... -P check_exports.cmake
#
# elf: every defined dynamic symbol (objdump -T) must be one of EXPECTED, and
#      each of those a global function of default visibility in .text.
# pe:  the export name table (objdump -p) must hold exactly EXPECTED, and
#      no call of Windows 8 or later (WaitOnAddress and its wakes) imported.
cmake_minimum_required(VERSION 3.20)

foreach(var LIBRARY OBJDUMP FORMAT EXPECTED)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_exports: -D${var}=... is required")
  endif()
endforeach()
string(REPLACE "," ";" EXPECTED "${EXPECTED}")
if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "check_exports: ${LIBRARY} does not exist")
endif()

set(errors "")
macro(fail text)
  string(APPEND errors "  ${text}\n")
endmacro()

function(run_objdump flag out)
  execute_process(COMMAND "${OBJDUMP}" ${flag} "${LIBRARY}"
    OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "check_exports: ${OBJDUMP} ${flag} failed (${rc}): ${err}")
  endif()
  # One list element per line; a ';' in the output would split a line.
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(found "")
if(FORMAT STREQUAL "elf")
  run_objdump(-T lines)
  # "<address> <7 flag characters> <section>\t<size>  [<version>] [.hidden] <name>"
  set(re "^([0-9a-f]+) (.......) ([^ \t]+)[ \t]+([0-9a-f]+)[ \t]+(.*)$")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "${re}")
      continue()
    endif()
    set(flags "${CMAKE_MATCH_2}")
    set(section "${CMAKE_MATCH_3}")
    string(REGEX REPLACE "[ \t]+" ";" rest "${CMAKE_MATCH_5}")
    list(GET rest -1 name)
    if(section STREQUAL "*UND*")
      continue()
    endif()
    list(APPEND found "${name}")
    if(NOT name IN_LIST EXPECTED)
      fail("unexpected export: ${line}")
      continue()
    endif()
    string(SUBSTRING "${flags}" 0 1 bind)
    string(SUBSTRING "${flags}" 1 1 weak)
    string(SUBSTRING "${flags}" 6 1 type)
    list(LENGTH rest words)
    list(FIND rest ".hidden" hidden)
    list(FIND rest ".protected" protected)
    list(FIND rest ".internal" internal)
    if(NOT bind STREQUAL "g" OR NOT weak STREQUAL " " OR NOT type STREQUAL "F"
       OR NOT section STREQUAL ".text"
       OR NOT (hidden EQUAL -1 AND protected EQUAL -1 AND internal EQUAL -1))
      fail("not a global default function in .text: ${line}")
    endif()
  endforeach()
elseif(FORMAT STREQUAL "pe")
  run_objdump(-p lines)
  set(in_table FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(in_table TRUE)
    elseif(in_table AND line MATCHES "^[ \t]*\\[[ \t]*[0-9]+\\][ \t]+([^ \t]+)[ \t]*$")
      list(APPEND found "${CMAKE_MATCH_1}")
      if(NOT CMAKE_MATCH_1 IN_LIST EXPECTED)
        fail("unexpected export: ${CMAKE_MATCH_1}")
      endif()
    elseif(in_table)
      set(in_table FALSE)
    endif()
    # Built with -static, the DLL must not need the compiler's runtime DLLs,
    # which a host does not have.
    if(line MATCHES "DLL Name: ((lib)?(stdc\\+\\+|gcc_s|winpthread)[^ \t]*)")
      fail("imports a mingw runtime DLL: ${CMAKE_MATCH_1}")
    endif()
    # It loads on Windows 7: the calls that came later are looked up when it
    # loads, never imported.
    if(line MATCHES "DLL Name: (api-ms-win-[^ \t]*|[Kk][Ee][Rr][Nn][Ee][Ll][Bb][Aa][Ss][Ee][^ \t]*)")
      fail("imports from a DLL Windows 7 may lack: ${CMAKE_MATCH_1}")
    endif()
    if(line MATCHES "^[ \t]+[0-9a-fA-F]+[ \t]+[0-9]+[ \t]+(WaitOnAddress|WakeByAddressSingle|WakeByAddressAll)[ \t]*$")
      fail("imports a call of Windows 8: ${CMAKE_MATCH_1}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "check_exports: FORMAT must be elf or pe, not '${FORMAT}'")
endif()

foreach(name IN LISTS EXPECTED)
  list(FIND found "${name}" index)
  if(index EQUAL -1)
    fail("missing export: ${name}")
  endif()
endforeach()
list(LENGTH found count)
list(REMOVE_DUPLICATES found)
list(LENGTH found unique)
if(NOT count EQUAL unique)
  fail("a name is exported more than once")
endif()

if(errors)
  message(FATAL_ERROR "check_exports: ${LIBRARY}\n${errors}")
endif()
list(JOIN found ", " shown)
message(STATUS "${LIBRARY} exports ${shown}")
