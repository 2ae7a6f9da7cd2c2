#include "app/splash_geometry.h"

#include <climits>

namespace mivora {

int BarWidth(int progress, int progressMax, int barWidth) {
    if (progressMax <= 0) {
        return 0;
    }
    // volatile forces each intermediate out to a 32-bit float in memory; without it the x87 build
    // may keep 80-bit values in registers and round differently from the SSE builds.
    // The int-to-float conversions round too once the numbers pass 2^24, so they are stored as well.
    volatile float done = static_cast<float>(progress);
    volatile float total = static_cast<float>(progressMax);
    volatile float full = static_cast<float>(barWidth);
    volatile float ratio = done / total;
    volatile float width = full * ratio;
    const float result = width;
    // Converting an out-of-range float to int is undefined; such inputs are nonsense anyway.
    if (result >= 2147483648.0f) {
        return INT_MAX;
    }
    if (result <= -2147483648.0f) {
        return INT_MIN;
    }
    return static_cast<int>(result);
}

std::wstring PercentText(int progress) { return std::to_wstring(progress) + L"%"; }

}  // namespace mivora
