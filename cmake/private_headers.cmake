# Each folder of src/ shows its interface in its public headers; every other
# header of it is private to its own target. This script finds any include
# of a private header from outside its folder (src/, tests/, bench/, fuzz/,
# docs/).   cmake -DSOURCE_DIR=... -P private_headers.cmake
set(public_headers
    cli/conversion_run.h
    cli/texts.h  # every text, for the tests that check them
    picture/picture_access.h
    platform/console_output.h platform/files.h platform/memory.h platform/program.h
    platform/result_file.h platform/signals.h platform/threads.h
    lanes/lanes.h
    lanes/lane_ops.h lanes/glibc_lanes.h lanes/path_list.h  # for the code built once for each vector path
    projection/van_der_grinten.h
    reproject/reprojection.h
    run/run.h
    writing/writing.h)
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h"
     "${SOURCE_DIR}/tests/*.cpp" "${SOURCE_DIR}/tests/*.h" "${SOURCE_DIR}/bench/*.cpp" "${SOURCE_DIR}/fuzz/*.cpp"
     "${SOURCE_DIR}/docs/*.cpp")
set(found "")
foreach(source IN LISTS sources)
  set(own "")
  if(source MATCHES "^src/([^/]+)/")
    set(own "${CMAKE_MATCH_1}")
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
    if(NOT header MATCHES "^([^/]+)/" OR NOT EXISTS "${SOURCE_DIR}/src/${header}")
      continue()  # not one of the tool's folders (support/, the libraries)
    endif()
    set(folder "${CMAKE_MATCH_1}")
    if(folder STREQUAL own)
      continue()
    endif()
    list(FIND public_headers "${header}" at)
    if(at EQUAL -1)
      list(APPEND found "${source}: ${header}")
    endif()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " shown)
  message(FATAL_ERROR "private headers included from outside their folder:\n  ${shown}")
endif()
message(STATUS "every header from another folder is a public one")
