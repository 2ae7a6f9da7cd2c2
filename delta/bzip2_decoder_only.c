/* The launcher only decodes bzip2. The library's bzlib.c keeps the compressor's entry points beside
 * the decoder's, and they call into compress.c and blocksort.c; a PE link drops no unused function,
 * so building those two would add about 14 KB of compressor to Launcher.exe that nothing can reach.
 * These stand in for the two functions bzlib.c calls there: only BZ2_bzCompress() leads to them, and
 * the launcher never calls it. Built with the decoder (cmake/MivoraBzip2.cmake), Windows presets only;
 * Linux links Debian's whole libbz2. */
#include <stdlib.h>

#include "bzlib_private.h"

void BZ2_compressBlock(EState* s, Bool is_last_block) {
    (void)s;
    (void)is_last_block;
    abort();
}

void BZ2_blockSort(EState* s) {
    (void)s;
    abort();
}
