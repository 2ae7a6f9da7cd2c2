# 64-bit build that the Windows tests run under wine64. GoogleTest needs the -posix thread model.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MIVORA_MINGW_TRIPLE x86_64-w64-mingw32)
set(MIVORA_MINGW_THREADS posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
