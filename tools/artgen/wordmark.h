// The "Mivora" wordmark and the "M" mark of the icon, built from round-ended pen strokes on a
// half-pixel design grid: no font is involved.
#pragma once

#include <cstdint>

#include "raster.h"

namespace artgen {

struct Wordmark {
    Shape letters;
    Shape accent;  // the dot of the i, drawn in its own colour
};

// The wordmark's outline at design size is 213 x 45 px with its baseline 45 px below the top.
constexpr int kWordmarkWidth = 213;

// The wordmark at design size, with its left edge at left and its baseline at baseline (pixels).
Wordmark DrawWordmark(int left, int baseline);

// The icon's M, drawn into a size x size square: the design is made for 128 px and scaled.
Shape DrawMonogram(int size);

}  // namespace artgen
