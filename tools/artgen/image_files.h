// Encoders for the Windows bitmap and icon files the launcher's resources are built from.
#pragma once

#include <cstdint>
#include <vector>

#include "raster.h"

namespace artgen {

using Bytes = std::vector<std::uint8_t>;

// Uncompressed bottom-up BMP (BI_RGB). 32 bits: blue, green, red, then a zero byte (GDI ignores
// it, and the window-shape scan must not see alpha). 24 bits: blue, green, red, rows padded to
// four bytes. The canvas alpha is dropped in both.
Bytes EncodeBmp32(const Canvas& canvas);
Bytes EncodeBmp24(const Canvas& canvas);

// An .ico with one 32-bit image per canvas, in the order given. Each image carries its alpha
// and an AND mask that marks the fully transparent pixels, for old shells that ignore alpha.
Bytes EncodeIco(const std::vector<Canvas>& images);

}  // namespace artgen
