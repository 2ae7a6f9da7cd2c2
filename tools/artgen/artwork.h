// The launcher's artwork: the splash, the progress bar, the icon and a keyed splash for tests.
#pragma once

#include <string>
#include <vector>

#include "image_files.h"
#include "raster.h"

namespace artgen {

constexpr int kSplashWidth = 440;
constexpr int kSplashHeight = 248;

// Where the launcher draws over the splash (right and bottom exclusive). The text boxes stay
// plain and light; the bar gets an empty track one to two pixels larger.
struct PixelRect {
    int left, top, right, bottom;
};
constexpr PixelRect kStatusBox{60, 195, 375, 210};
constexpr PixelRect kBarBox{24, 213, 416, 219};
constexpr PixelRect kPercentBox{60, 225, 375, 240};

constexpr int kBarWidth = 393;
constexpr int kBarHeight = 6;

// The keyed test splash cuts its four corners round with this radius (a corner pixel is key when
// its centre lies outside the circle of this radius inscribed in the corner) and cuts a square
// notch out of the middle of the top edge: columns 200 to 239, rows 0 to 39.
constexpr int kTestCornerRadius = 24;
constexpr PixelRect kTestNotch{200, 0, 240, 40};
constexpr Colour kKeyMagenta = Rgb(255, 0, 255);

// Sizes of the icon's images, in the order they are stored.
constexpr int kIconSizes[] = {128, 48, 32};

Canvas DrawSplash();
Canvas DrawKeyedTestSplash();
Canvas DrawBar();
Canvas DrawIcon(int size);

struct ArtFile {
    std::string name;
    Bytes bytes;
};

// Everything artgen writes, by file name.
std::vector<ArtFile> BuildArtFiles();

}  // namespace artgen
