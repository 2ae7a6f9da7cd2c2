// Where the splash window draws its status line, progress bar and percentage, and how wide the
// bar is for a given progress. Pure arithmetic so it can be checked off Windows.
#pragma once

#include <string>

namespace mivora {

// A rectangle in splash-window client pixels; right and bottom are exclusive, as in Win32 RECT.
struct SplashRect {
    int left;
    int top;
    int right;
    int bottom;
};

// The splash artwork leaves these areas light and plain, and draws the empty bar track around
// kSplashBarRect, so the three must stay in step with res/splash.bmp.
constexpr SplashRect kSplashStatusRect{60, 195, 375, 210};
constexpr SplashRect kSplashBarRect{24, 213, 416, 219};
constexpr SplashRect kSplashPercentRect{60, 225, 375, 240};

// Width in pixels of the filled part of a bar barWidth pixels wide at progress / progressMax.
// The ratio and the product are rounded to single precision at every step and the result is
// truncated toward zero, so the 32-bit x87 build, the SSE builds and the host tests all draw the
// same bar. Progress beyond progressMax gives a bar wider than barWidth; callers clip. A
// progressMax of zero or less gives 0.
int BarWidth(int progress, int progressMax, int barWidth);

// "37%" for 37.
std::wstring PercentText(int progress);

}  // namespace mivora
