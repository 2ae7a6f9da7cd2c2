# Rooms that depend only downward: the server's (server/CMakeLists.txt) and the launcher's folders
# (cmake/MivoraTesting.cmake's MIVORA_LAUNCHER_FOLDERS). The linker would not see a header-only
# include that reaches up, so a build step reads each room's includes and fails on one of a room it
# may not depend on.
#
# Included, this file gives mivora_room_includes(); run with -P, it is that build step:
#   cmake -DROOM=name -DPREFIX=prefix -DROOMS="a;b;c" -DALLOWED="a;b" -DSTAMP=file -DFILES="f1;f2" -P ...
# An include "<PREFIX><room>/..." of one of ROOMS counts; any other include is not the check's business.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  list(JOIN ROOMS "|" alternatives)
  set(pattern "${PREFIX}(${alternatives})/")
  foreach(file IN LISTS FILES)
    file(STRINGS ${file} includes REGEX "^#include \"${pattern}")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "${pattern}" _ "${line}")
      set(room ${CMAKE_MATCH_1})
      if(NOT room STREQUAL ROOM AND NOT room IN_LIST ALLOWED)
        if(ALLOWED)
          message(FATAL_ERROR "${file}: ${line}: the ${ROOM} room may include only its own headers and those of: ${ALLOWED}")
        endif()
        message(FATAL_ERROR "${file}: ${line}: the ${ROOM} room may include only its own headers")
      endif()
    endforeach()
  endforeach()
  file(TOUCH ${STAMP})
  return()
endif()

# mivora_room_includes(TARGET target ROOM room [PREFIX prefix] ROOMS ... [ALLOWED ...] FILES ...)
# A target that checks the room's FILES once per change of them; the room's libraries depend on it.
function(mivora_room_includes)
  cmake_parse_arguments(R "" "TARGET;ROOM;PREFIX" "ROOMS;ALLOWED;FILES" ${ARGN})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${R_TARGET}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOM=${R_ROOM} -DPREFIX=${R_PREFIX} "-DROOMS=${R_ROOMS}" "-DALLOWED=${R_ALLOWED}"
            -DSTAMP=${stamp} "-DFILES=${R_FILES}" -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${R_FILES} ${CMAKE_CURRENT_FUNCTION_LIST_FILE} VERBATIM)
  add_custom_target(${R_TARGET} DEPENDS ${stamp})
endfunction()
