# The vector paths of src/lanes/path_list.h, and the one helper that builds
# a room's template once for each:
#
#   kvadrakart_path_sources(TARGET TEMPLATE)
#
# makes, for every path, a unit in the build tree that defines
# KVADRAKART_PATH (the path's name) and, where the path is built with its
# instruction set, KVADRAKART_PATH_<name>, then includes TEMPLATE; the unit
# is compiled with the path's options (and, as everything, -ffp-contract=off:
# no product and sum is ever fused). A path that needs
# options is built only by GCC or Clang for x86-64; elsewhere its unit is
# compiled as the baseline and never chosen (KVADRAKART_PATHS_BUILT lists
# the paths that are).
file(READ "${PROJECT_SOURCE_DIR}/src/lanes/path_list.h" kvadrakart_path_list)
# A change to the list configures the build again.
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/src/lanes/path_list.h")
string(REPLACE "\\" "" kvadrakart_path_list "${kvadrakart_path_list}")  # the macro's line continuations
string(REGEX MATCHALL "\n *PATH\\([^\n]*" kvadrakart_path_lines "${kvadrakart_path_list}")
set(kvadrakart_paths "")
set(kvadrakart_paths_built "")
set(kvadrakart_x86_compiler OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(kvadrakart_x86_compiler ON)
endif()
foreach(line IN LISTS kvadrakart_path_lines)
  if(NOT line MATCHES "PATH\\(([a-z0-9_]+), *\"[^\"]*\", *[0-9]+, *\"([^\"]*)\"")
    message(FATAL_ERROR "src/lanes/path_list.h: a line not of the list's form: ${line}")
  endif()
  set(path "${CMAKE_MATCH_1}")
  list(APPEND kvadrakart_paths "${path}")
  separate_arguments(kvadrakart_path_options_${path} UNIX_COMMAND "${CMAKE_MATCH_2}")
  if(CMAKE_MATCH_2 STREQUAL "" OR kvadrakart_x86_compiler)
    list(APPEND kvadrakart_paths_built "${path}")
  endif()
endforeach()
list(JOIN kvadrakart_paths_built " " KVADRAKART_PATHS_BUILT)

function(kvadrakart_path_sources target template)
  get_filename_component(stem "${template}" NAME_WE)
  get_filename_component(source "${template}" ABSOLUTE)
  foreach(path IN LISTS kvadrakart_paths)
    set(unit "${CMAKE_CURRENT_BINARY_DIR}/paths/${stem}_${path}.cpp")
    set(text "// Made by CMake: ${template} on the ${path} vector path.\n#define KVADRAKART_PATH ${path}\n")
    set(options "")
    if(path IN_LIST kvadrakart_paths_built)
      string(APPEND text "#define KVADRAKART_PATH_${path} 1\n")
      set(options ${kvadrakart_path_options_${path}})
      if(options AND MINGW)
        # Windows aligns the stack to 16 bytes only, and GCC spills wide
        # registers there with moves that require more: the assembler makes
        # every such move one that does not.
        list(APPEND options -Wa,-muse-unaligned-vector-move)
      endif()
    endif()
    string(APPEND text "#include \"${source}\"\n")
    if(EXISTS "${unit}")
      file(READ "${unit}" before)
    else()
      set(before "")
    endif()
    if(NOT before STREQUAL text)
      file(WRITE "${unit}" "${text}")
    endif()
    target_sources(${target} PRIVATE "${unit}")
    if(options)
      set_source_files_properties("${unit}" TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "${options}")
    endif()
  endforeach()
endfunction()
