// Window shape from a bitmap: the region of every pixel that is not of the key colour.
#pragma once

#include <windows.h>

namespace mivora {

// Builds the region from any bitmap GDI can blit (it is copied into a 32-bit section first).
// The caller owns the region and gives it to SetWindowRgn or deletes it. An all-key bitmap
// gives an empty region; a null bitmap, or any GDI failure, gives null.
HRGN RegionFromKeyedBitmap(HBITMAP bitmap);

}  // namespace mivora
