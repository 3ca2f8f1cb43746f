# Fails when a file includes a header of a folder that lies in a higher layer or beside it in the same layer.
# Writes STAMP when the layers hold.
#   cmake -DROOT=<source folder> -DLAYERS="platform;board;update,plugin,shim;..." [-DSTAMP=<file>]
#         -P check_layers.cmake
# LAYERS lists the layers from the bottom up; folders that share a layer are joined by commas. A file under a
# folder may include headers of its own folder and of every folder in a lower layer, nothing else. Includes of
# folders that are in no layer (system and library headers, generated files) are not looked at.
if(NOT ROOT OR NOT LAYERS)
  message(FATAL_ERROR "check_layers: ROOT and LAYERS are required")
endif()

set(folders "")
set(level 0)
foreach(layer ${LAYERS})
  string(REPLACE "," ";" members "${layer}")
  foreach(folder ${members})
    set(level_of_${folder} ${level})
    list(APPEND folders ${folder})
  endforeach()
  math(EXPR level "${level} + 1")
endforeach()
list(JOIN folders "|" any_folder)

set(files "")
foreach(folder ${folders})
  file(GLOB_RECURSE folder_files RELATIVE "${ROOT}" "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  list(APPEND files ${folder_files})
endforeach()
list(SORT files)
set(offences "")
foreach(file ${files})
  string(REGEX REPLACE "/.*$" "" folder "${file}")
  file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](${any_folder})/")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" header "${line}")
    string(REGEX REPLACE "/.*$" "" included "${header}")
    if(NOT included STREQUAL folder AND level_of_${included} GREATER_EQUAL level_of_${folder})
      string(APPEND offences "  ${file} includes ${header}\n")
    endif()
  endforeach()
endforeach()
if(offences)
  list(JOIN LAYERS " < " order)
  string(REPLACE "," ", " order "${order}")
  message(FATAL_ERROR
    "A folder includes only its own headers and those of lower layers (${order}):\n${offences}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
