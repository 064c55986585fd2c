# Run as: cmake -DKP_SOURCE_DIR=<repo> -P cmake/check_layers.cmake
cmake_minimum_required(VERSION 3.25)
# Fails when a file of src/<folder> includes a header of a folder it may not use.
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

set(violations "")
file(GLOB folders LIST_DIRECTORIES true RELATIVE ${KP_SOURCE_DIR}/src ${KP_SOURCE_DIR}/src/*)
foreach(folder ${folders})
  if(IS_DIRECTORY ${KP_SOURCE_DIR}/src/${folder} AND NOT folder IN_LIST KP_LAYERS)
    string(APPEND violations "  src/${folder}/ is not in the table\n")
  endif()
endforeach()
foreach(layer ${KP_LAYERS})
  set(allowed ${layer} ${KP_USES_${layer}})
  file(GLOB files ${KP_SOURCE_DIR}/src/${layer}/*.h ${KP_SOURCE_DIR}/src/${layer}/*.cpp
       ${KP_SOURCE_DIR}/src/${layer}/*.h.in)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*$" "\\1" used "${line}")
      if(NOT used IN_LIST allowed)
        file(RELATIVE_PATH shown ${KP_SOURCE_DIR} ${file})
        string(APPEND violations "  ${shown}: ${layer}/ may not use ${used}/ (${line})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "includes against the direction of dependencies "
                      "(allowed uses: cmake/layers.cmake):\n${violations}")
endif()
