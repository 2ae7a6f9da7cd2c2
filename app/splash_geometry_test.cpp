#include "app/splash_geometry.h"

#include <climits>

#include <gtest/gtest.h>

namespace mivora {
namespace {

struct BarCase {
    int progress;
    int progressMax;
    int barWidth;
    int expected;
};

TEST(BarWidthTest, ScalesTheFullBarByProgress) {
    const BarCase cases[] = {
        {0, 100, 392, 0},     {1, 100, 392, 3},     {33, 100, 392, 129}, {50, 100, 392, 196}, {99, 100, 392, 388},
        {100, 100, 392, 392}, {101, 100, 392, 395}, {7, 7, 392, 392},    {-1, 100, 392, -3},  // truncated toward zero,
                                                                                              // not floored
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BarWidth(c.progress, c.progressMax, c.barWidth), c.expected)
            << c.progress << "/" << c.progressMax << " of " << c.barWidth;
    }
}

// Cases where single-precision rounding lands on the other side of an integer than exact or
// double arithmetic does; a build that kept extended precision would fail them.
TEST(BarWidthTest, RoundsEveryStepToSinglePrecision) {
    const BarCase cases[] = {
        {21, 25, 300, 251},  // exact 252, float ratio 0.83999997
        {1, 49, 392, 8},     // double gives 7.99999..., float rounds the product up to 8
        {17, 28, 392, 238},  // double gives 237
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BarWidth(c.progress, c.progressMax, c.barWidth), c.expected)
            << c.progress << "/" << c.progressMax << " of " << c.barWidth;
    }
}

TEST(BarWidthTest, DegenerateInputsStayDefined) {
    EXPECT_EQ(BarWidth(50, 0, 392), 0);
    EXPECT_EQ(BarWidth(50, -5, 392), 0);
    EXPECT_EQ(BarWidth(INT_MAX, 1, 392), INT_MAX);
    EXPECT_EQ(BarWidth(INT_MIN, 1, 392), INT_MIN);
    EXPECT_EQ(BarWidth(50, 100, 0), 0);
}

TEST(PercentTextTest, AppendsAPercentSign) {
    const struct {
        int progress;
        const wchar_t* expected;
    } cases[] = {{0, L"0%"}, {37, L"37%"}, {100, L"100%"}, {101, L"101%"}, {-2, L"-2%"}};
    for (const auto& c : cases) {
        EXPECT_EQ(PercentText(c.progress), c.expected) << c.progress;
    }
}

TEST(SplashRectsTest, BarSitsBetweenTheTwoTextLines) {
    EXPECT_LE(kSplashStatusRect.bottom, kSplashBarRect.top);
    EXPECT_LE(kSplashBarRect.bottom, kSplashPercentRect.top);
    // The bar bitmap is one column wider than the bar; the launcher squeezes it in.
    EXPECT_EQ(kSplashBarRect.right - kSplashBarRect.left, 392);
    EXPECT_EQ(kSplashBarRect.bottom - kSplashBarRect.top, 6);
}

}  // namespace
}  // namespace mivora
