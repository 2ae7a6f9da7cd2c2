/*
 * Pins down the rasteriser with exact expected values, which integer arithmetic makes possible.
 * The shape tests probe points on and just beyond edges and the rounding of the pixel box; the
 * canvas and mix tests check blending and rounding. A change in sampling, edge rules or rounding
 * can therefore fail here and would also alter the generated artwork.
 */
#include "raster.h"

#include <gtest/gtest.h>

namespace artgen {
namespace {

TEST(ShapeTest, PrimitivesContainTheirEdgesExactly) {
    struct Case {
        const char* what;
        Primitive part;
        std::int64_t x, y;
        bool inside;
    };
    // The points lie close to a boundary where they can. At the round end, 7 and 7 off the end
    // point give 98, within 100, while 9 and 9 give 162. The slanted stroke runs along (3, 4), so
    // (4, -3) is a step of exactly 5 at right angles to it, and (5, -4) lies 6.4 from the line.
    const Case cases[] = {
        {"capsule side, on the edge", Capsule{0, 0, 100, 0, 10}, 50, 10, true},
        {"capsule side, just out", Capsule{0, 0, 100, 0, 10}, 50, 11, false},
        {"capsule round end", Capsule{0, 0, 100, 0, 10}, 107, 7, true},
        {"capsule corner of its box", Capsule{0, 0, 100, 0, 10}, 109, 9, false},
        {"slanted capsule", Capsule{0, 0, 30, 40, 5}, 15 + 4, 20 - 3, true},  // 5 off the line
        {"slanted capsule, out", Capsule{0, 0, 30, 40, 5}, 15 + 5, 20 - 4, false},
        {"degenerate capsule is a disc", Capsule{5, 5, 5, 5, 3}, 8, 5, true},
        {"disc edge", Disc{0, 0, 5}, 3, 4, true},
        {"disc out", Disc{0, 0, 5}, 4, 4, false},
        {"ring body", Ring{0, 0, 20, 4, {}}, 0, 23, true},
        {"ring hole", Ring{0, 0, 20, 4, {}}, 0, 15, false},
        {"arc kept side", Ring{0, 0, 20, 4, {{0, 1}}}, 0, -20, true},
        {"arc cut side", Ring{0, 0, 20, 4, {{0, 1}}}, 0, 20, false},
        {"rounded rect middle", RoundedRect{0, 0, 100, 50, 10}, 50, 25, true},
        {"rounded rect cut corner", RoundedRect{0, 0, 100, 50, 10}, 1, 1, false},
        {"rounded rect right edge is exclusive", RoundedRect{0, 0, 100, 50, 0}, 100, 25, false},
    };
    // Each primitive gets a shape of its own, so no other part can answer for it.
    for (const auto& c : cases) {
        Shape s;
        s.Add(c.part);
        EXPECT_EQ(s.Contains(c.x, c.y), c.inside) << c.what;
    }
}

// The sides at 7.5 and 13.5 must move out to 7 and 14, while 17 and 23 already lie on pixel
// borders and must not grow.
TEST(ShapeTest, PixelBoundsRoundOutwards) {
    Shape s;
    s.Add(Disc{U(10) + 8, U(20), U(3)});  // centre 10.5, 20; reaches 7.5 .. 13.5, 17 .. 23
    int left, top, right, bottom;
    s.PixelBounds(left, top, right, bottom);
    EXPECT_EQ(left, 7);
    EXPECT_EQ(top, 17);
    EXPECT_EQ(right, 14);
    EXPECT_EQ(bottom, 23);
}

TEST(CanvasTest, CoverageWeightsTheBlend) {
    Canvas canvas(3, 1, Rgb(0, 0, 0));
    Shape leftHalf;
    // The right edge is at 24 units. In pixel 1 the sample columns at 17, 19, 21 and 23 are
    // inside, 4 of 8, which gives 32 of 64 samples.
    leftHalf.Add(RoundedRect{0, 0, U(1) + U(1) / 2, U(1), 0});  // pixel 0 whole, pixel 1 half
    canvas.Fill(leftHalf, Rgb(200, 100, 254));
    const Colour full = canvas.At(0, 0), half = canvas.At(1, 0), none = canvas.At(2, 0);
    EXPECT_EQ(full.red, 200);
    EXPECT_EQ(full.blue, 254);
    EXPECT_EQ(half.red, 100);
    EXPECT_EQ(half.green, 50);
    EXPECT_EQ(half.blue, 127);
    // Half coverage of an opaque pixel has to leave it opaque; only the colours mix.
    EXPECT_EQ(half.alpha, 255);
    EXPECT_EQ(none.red, 0);
}

// The canvas starts with alpha 0, so its white has no weight in Blend, and the result takes the
// paint's alpha of 128 unchanged.
TEST(CanvasTest, PaintingOnTransparencyKeepsTheColourAndCarriesTheAlpha) {
    Canvas canvas(1, 1, WithAlpha(Rgb(255, 255, 255), 0));
    canvas.FillAll([](int, int) { return WithAlpha(Rgb(10, 20, 30), 128); });
    const Colour c = canvas.At(0, 0);
    // Straight alpha: the transparent white below must not lighten the colour.
    EXPECT_EQ(c.red, 10);
    EXPECT_EQ(c.green, 20);
    EXPECT_EQ(c.blue, 30);
    EXPECT_EQ(c.alpha, 128);
}

TEST(MixTest, EndsAndRounding) {
    const Colour a = Rgb(0, 100, 255), b = Rgb(255, 101, 0);
    const struct {
        std::int64_t t;
        // Values of t outside 0 to 10 are held at the ends. At t = 5, green lies between 100 and
        // 101 and comes out as 101.
        Colour expected;
    } cases[] = {{-5, a}, {0, a}, {10, b}, {99, b}, {5, Rgb(128, 101, 128)}};  // halves round up
    for (const auto& c : cases) {
        const Colour m = Mix(a, b, c.t, 10);
        EXPECT_EQ(m.red, c.expected.red) << c.t;
        EXPECT_EQ(m.green, c.expected.green) << c.t;
        EXPECT_EQ(m.blue, c.expected.blue) << c.t;
    }
}

}  // namespace
}  // namespace artgen
