# The bzip2 decoder the delta apply (delta/) reads patches with, as the target mivora_bzip2.
#
# Linux builds link Debian's libbz2 (libbz2-dev). Debian ships no Windows build of it, so the Windows
# presets compile the decompressor from Debian's own source package, which scripts/install-deps
# fetches into build/deps/bzip2: only the files decompression needs, without stdio (the launcher
# reads and writes through its own file code), as small as the compiler makes it.
set(MIVORA_BZIP2_SOURCE "${CMAKE_SOURCE_DIR}/build/deps/bzip2" CACHE PATH
  "Debian's bzip2 source package, extracted (scripts/install-deps puts it here)")

if(NOT WIN32)
  find_package(BZip2 REQUIRED)
  add_library(mivora_bzip2 INTERFACE)
  target_link_libraries(mivora_bzip2 INTERFACE BZip2::BZip2)
  return()
endif()

set(mivora_bzip2_files bzlib.c decompress.c huffman.c crctable.c randtable.c)
foreach(file IN LISTS mivora_bzip2_files ITEMS bzlib.h bzlib_private.h)
  if(NOT EXISTS "${MIVORA_BZIP2_SOURCE}/${file}")
    message(FATAL_ERROR "The bzip2 decoder's source is missing (no ${MIVORA_BZIP2_SOURCE}/${file}): run "
                        "scripts/install-deps, which fetches Debian's bzip2 source package into build/deps/bzip2")
  endif()
endforeach()
list(TRANSFORM mivora_bzip2_files PREPEND "${MIVORA_BZIP2_SOURCE}/")
# delta/bzip2_decoder_only.c stands in for the compressor that bzlib.c reaches for (see there).
add_library(mivora_bzip2 STATIC ${mivora_bzip2_files} ${CMAKE_SOURCE_DIR}/delta/bzip2_decoder_only.c)
# Not our code: it keeps its own warnings (included before MivoraWarnings, so ours are not added).
# Without stdio the library calls bz_internal_error(), which its user defines (delta/delta_apply.cpp).
target_compile_definitions(mivora_bzip2 PUBLIC BZ_NO_STDIO)
target_compile_options(mivora_bzip2 PRIVATE -Os -w -ffunction-sections -fdata-sections)
target_include_directories(mivora_bzip2 SYSTEM PUBLIC "${MIVORA_BZIP2_SOURCE}")
