# Fails when a file includes from a layer above its own. Layers, lowest first;
# the folders of one layer may include one another.
set(layers
  "ZuShared/(object|text|collections|thread|stream|coding|system|strings|qv)"
  "ZuShared/(http|net|PlusModules)"
  "platform"
  "ZuShared/(media|mac)"
  "display"
  "transport"
  "protocol"
  "filetransfer"
  "agent"
  "app")
list(LENGTH layers count)
math(EXPR beforeTop "${count} - 2")
set(failed FALSE)
foreach(i RANGE ${beforeTop})
  list(GET layers ${i} lower)
  math(EXPR next "${i} + 1")
  list(SUBLIST layers ${next} -1 higher)
  list(JOIN higher "|" higherRegex)
  string(REGEX REPLACE "[()]" "" lowerGlobs "${lower}")
  # Expand "ZuShared/(a|b)" into one glob per folder.
  if(lower MATCHES "^([^(]*)\\(([^)]*)\\)$")
    set(prefix "${CMAKE_MATCH_1}")
    string(REPLACE "|" ";" names "${CMAKE_MATCH_2}")
    set(folders)
    foreach(n IN LISTS names)
      list(APPEND folders "${prefix}${n}")
    endforeach()
  else()
    set(folders "${lower}")
  endif()
  foreach(folder IN LISTS folders)
    file(GLOB_RECURSE files "${SRC}/${folder}/*.h" "${SRC}/${folder}/*.cpp")
    foreach(file IN LISTS files)
      file(STRINGS "${file}" bad REGEX "^#include \"(${higherRegex})/")
      if(bad)
        message(SEND_ERROR "${file}: ${folder}/ may not include ${bad}")
        set(failed TRUE)
      endif()
    endforeach()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "layering check failed")
endif()
message(STATUS "layering: every include points down")
