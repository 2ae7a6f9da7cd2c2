# 32-bit release build. The -win32 thread model keeps Vista-only imports (GetTickCount64, ...) out of
# the static runtime, so the product code uses Win32 threads and never std::thread.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MIVORA_MINGW_TRIPLE i686-w64-mingw32)
set(MIVORA_MINGW_THREADS win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
