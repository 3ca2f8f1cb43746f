# Fails when a file includes a header of a folder that lies in a higher layer or beside it in the same layer.
# Writes STAMP when the layers hold.
#   cmake -DROOT=<source folder> -DLAYERS="platform;board;update,plugin,shim;..."
#         [-DBACKEND_LAYERS="platform/glib;platform/gtk"] [-DSTAMP=<file>] -P check_layers.cmake
# LAYERS lists the layers from the bottom up; folders that share a layer are joined by commas. A file under a
# folder may include headers of its own folder and of every folder in a lower layer, nothing else. Includes of
# folders that are in no layer (system and library headers, generated files) are not looked at.
# BACKEND_LAYERS, from the bottom up too, is a second stack of layers that stands on the lowest layer of
# LAYERS only: a backend folder sees its own headers, the lower backend layers' and the lowest layer's, and no
# folder of LAYERS sees a backend folder. A folder may lie inside another (platform/gtk in platform): a file,
# and an included header, belong to the longest folder that holds them.
if(NOT ROOT OR NOT LAYERS)
  message(FATAL_ERROR "check_layers: ROOT and LAYERS are required")
endif()

# Gives each folder of `layers` (bottom up, the folders of one layer joined by commas) its level, counting from
# `first`, and its stack.
macro(add_layers layers first stack)
  set(level ${first})
  foreach(layer ${layers})
    string(REPLACE "," ";" members "${layer}")
    foreach(folder ${members})
      set(level_of_${folder} ${level})
      set(stack_of_${folder} ${stack})
      list(APPEND folders ${folder})
    endforeach()
    math(EXPR level "${level} + 1")
  endforeach()
endmacro()
set(folders "")
add_layers("${LAYERS}" 0 main)
add_layers("${BACKEND_LAYERS}" 1 backend)
list(JOIN folders "|" any_folder)

# The folders, longest first, so that the first one that holds a path is the one it belongs to.
set(by_length "")
foreach(folder ${folders})
  string(LENGTH "${folder}" length)
  math(EXPR key "1000 + ${length}")
  list(APPEND by_length "${key}:${folder}")
endforeach()
list(SORT by_length ORDER DESCENDING)
list(TRANSFORM by_length REPLACE "^[0-9]+:" "")

function(folder_of path out)
  foreach(folder ${by_length})
    string(FIND "${path}" "${folder}/" at)
    if(at EQUAL 0)
      set(${out} "${folder}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

set(files "")
foreach(folder ${folders})
  file(GLOB_RECURSE folder_files RELATIVE "${ROOT}" "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  list(APPEND files ${folder_files})
endforeach()
list(REMOVE_DUPLICATES files)
list(SORT files)
set(offences "")
foreach(file ${files})
  folder_of("${file}" folder)
  file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](${any_folder})/")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" header "${line}")
    folder_of("${header}" included)
    if(included STREQUAL folder)
      continue()
    endif()
    # Lower, and in the same stack or the lowest layer that both stacks stand on.
    if(level_of_${included} LESS level_of_${folder}
       AND (stack_of_${included} STREQUAL stack_of_${folder} OR level_of_${included} EQUAL 0))
      continue()
    endif()
    string(APPEND offences "  ${file} includes ${header}\n")
  endforeach()
endforeach()
if(offences)
  list(JOIN LAYERS " < " order)
  string(REPLACE "," ", " order "${order}")
  if(BACKEND_LAYERS)
    list(JOIN BACKEND_LAYERS " < " backend_order)
    string(REPLACE "," ", " backend_order "${backend_order}")
    list(GET LAYERS 0 lowest)
    string(APPEND order "; ${lowest} < ${backend_order}")
  endif()
  message(FATAL_ERROR
    "A folder includes only its own headers and those of lower layers (${order}):\n${offences}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
