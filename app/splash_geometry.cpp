#include "app/splash_geometry.h"

#include <climits>

namespace mivora {

int BarWidth(int progress, int progressMax, int barWidth) {
  if (progressMax <= 0) {
    return 0;
  }
  // volatile forces each intermediate out to a 32-bit float in memory; without it the x87 build
  // may keep 80-bit values in registers and round differently from the SSE builds.
  volatile float ratio = static_cast<float>(progress) / static_cast<float>(progressMax);
  volatile float width = static_cast<float>(barWidth) * ratio;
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

std::wstring PercentText(int progress) {
  return std::to_wstring(progress) + L"%";
}

}  // namespace mivora
