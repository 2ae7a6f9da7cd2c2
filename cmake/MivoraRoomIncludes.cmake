# cmake -DROOM=name -DALLOWED="a;b" -DSTAMP=file -DFILES="f1;f2" -P MivoraRoomIncludes.cmake
# Fails when a file of a server room includes a header of a room it may not depend on: the rooms
# depend only downward (server/CMakeLists.txt), and a header-only include would slip past the linker.
cmake_minimum_required(VERSION 3.25)
foreach(file IN LISTS FILES)
  file(STRINGS ${file} includes REGEX "^#include \"server/[a-z]+/")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "server/([a-z]+)/" _ "${line}")
    set(room ${CMAKE_MATCH_1})
    if(NOT room STREQUAL ROOM AND NOT room IN_LIST ALLOWED)
      message(FATAL_ERROR "${file}: ${line}: the ${ROOM} room may include only its own headers and those of: ${ALLOWED}")
    endif()
  endforeach()
endforeach()
file(TOUCH ${STAMP})
