# cmake -DROOT=<src/qm-hub> -P check_includes.cmake: fails naming each include that crosses the
# hub's folder rules below ROOT (the folders' own tests are not held to them).
set(rules
  "conversations|qm-hub/ops/"
  "conversations|qm-hub/workers/"
  "workers|qm-hub/ops/"
  "workers|qm-hub/core/hub.hpp")
set(found "")
foreach(rule ${rules})
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 banned)
  file(GLOB sources ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.hpp)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${includes})
      if(line MATCHES "[\"<]([^\">]+)[\">]")
        set(path "${CMAKE_MATCH_1}")
        string(FIND "${path}" "${banned}" at)
        if(at EQUAL 0)
          file(RELATIVE_PATH shown ${ROOT} ${source})
          string(APPEND found "${shown} includes ${path}\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "folder rules broken:\n${found}")
endif()
