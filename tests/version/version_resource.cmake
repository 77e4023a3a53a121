# cmake -DDLL=<file> -DNAME=<base> -DVERSION=x.y.z -DOBJDUMP=<objdump>
#       -DSTRINGS=<strings> -P version_resource.cmake
# Fails unless the DLL's resources hold a version resource (type 16) whose
# fixed part gives file and product version x.y.z.0 and whose strings name
# the file, the product and the version, as Windows shows them in the file's
# properties.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
string(FIND "${dump}" "The .rsrc Resource Directory section" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${DLL} has no resource directory")
endif()
string(SUBSTRING "${dump}" ${at} -1 dump)
if(NOT dump MATCHES "Type Table:[^\n]*\n[^\n]*Entry: ID: 0x000010,")
  message(FATAL_ERROR "${DLL}: no version resource (type 16) in\n${dump}")
endif()

# VS_FIXEDFILEINFO: its signature, the structure's version, then the file
# and product versions as (major << 16 | minor) and (patch << 16 | 0),
# little-endian.
string(REPLACE "." ";" parts ${VERSION})
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
function(word16 value out)
  math(EXPR lo "${value} % 256")
  math(EXPR hi "${value} / 256")
  math(EXPR lo "${lo}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR hi "${hi}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" lo ${lo})
  string(REGEX REPLACE "^0x" "" hi ${hi})
  string(LENGTH ${lo} n)
  if(n EQUAL 1)
    set(lo 0${lo})
  endif()
  string(LENGTH ${hi} n)
  if(n EQUAL 1)
    set(hi 0${hi})
  endif()
  set(${out} "${lo}${hi}" PARENT_SCOPE)
endfunction()
word16(${major} w_major)
word16(${minor} w_minor)
word16(${patch} w_patch)
set(ms "${w_minor}${w_major}")
set(ls "0000${w_patch}")
file(READ ${DLL} hex HEX)
string(FIND "${hex}" "bd04effe00000100${ms}${ls}${ms}${ls}" fixed)
if(fixed EQUAL -1)
  message(FATAL_ERROR "${DLL}: no fixed version information of ${VERSION}.0")
endif()

# The strings, in UTF-16 as the resource keeps them: each key followed by
# its value.
execute_process(COMMAND ${STRINGS} -el ${DLL} OUTPUT_VARIABLE texts RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${STRINGS} -el ${DLL} failed")
endif()
foreach(pair "FileVersion;${VERSION}" "ProductVersion;${VERSION}" "ProductName;qoMsgQueueStl"
             "OriginalFilename;${NAME}.dll" "InternalName;${NAME}")
  list(GET pair 0 key)
  list(GET pair 1 value)
  string(FIND "${texts}" "\n${key}\n${value}\n" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${DLL}: the version resource lacks ${key} \"${value}\"")
  endif()
endforeach()
message(STATUS "${NAME}.dll: version resource ${VERSION}.0")
