#include "artwork.h"

#include "wordmark.h"

namespace artgen {
namespace {

// Palette: a deep blue band that lightens towards the lower right, a paper-white panel for the
// launcher's text, and one fresh accent.
constexpr Colour kBandTopLeft = Rgb(16, 32, 66);
constexpr Colour kBandBottomRight = Rgb(34, 86, 158);
constexpr Colour kPanel = Rgb(247, 248, 251);
constexpr Colour kWhite = Rgb(255, 255, 255);
constexpr Colour kAccent = Rgb(94, 226, 206);
constexpr Colour kTrackEdge = Rgb(212, 218, 227);
constexpr Colour kTrackFill = Rgb(232, 236, 242);

constexpr int kBandBottom = 172;  // the panel starts here
constexpr int kAccentLine = 3;    // height of the accent rule between band and panel

// The diagonal gradient of the band; t runs along (x + 2 y) so it stays calm and mostly vertical.
Colour BandColour(int x, int y) {
    const std::int64_t t = x + 2 * y;
    const std::int64_t scale = kSplashWidth + 2 * kBandBottom;
    return Mix(kBandTopLeft, kBandBottomRight, t, scale);
}

Shape Rect(int left, int top, int right, int bottom, int radius = 0) {
    Shape s;
    s.Add(RoundedRect{U(left), U(top), U(right), U(bottom), U(radius)});
    return s;
}

Shape Circle(int cx, int cy, int radius) {
    Shape s;
    s.Add(Disc{U(cx), U(cy), U(radius)});
    return s;
}

Shape Ripple(int cx, int cy, int radius, int width) {
    Shape s;
    s.Add(Ring{U(cx), U(cy), U(radius), H(width), {}});
    return s;
}

// Light shapes over the band only: they must not spill into the panel.
std::function<Colour(int, int)> OverBand(Colour c) {
    return [c](int, int y) { return y < kBandBottom ? c : WithAlpha(c, 0); };
}

}  // namespace

Canvas DrawSplash() {
    Canvas canvas(kSplashWidth, kSplashHeight, kPanel);
    canvas.FillAll([](int x, int y) { return y < kBandBottom ? BandColour(x, y) : WithAlpha(kPanel, 0); });

    // Soft discs and a faint ring, mostly to the right; they stay light enough to sit behind the
    // wordmark where they cross it.
    canvas.Fill(Circle(404, 20, 150), OverBand(WithAlpha(kWhite, 10)));
    canvas.Fill(Circle(430, 150, 95), OverBand(WithAlpha(kWhite, 10)));
    canvas.Fill(Ripple(404, 20, 190, 2), OverBand(WithAlpha(kWhite, 18)));
    canvas.Fill(Circle(-30, 190, 110), OverBand(WithAlpha(kWhite, 8)));

    const Wordmark mark = DrawWordmark((kSplashWidth - kWordmarkWidth) / 2, 108);
    canvas.Fill(mark.letters, kWhite);
    canvas.Fill(mark.accent, kAccent);

    // The accent rule: the accent fading into the band's blue from left to right.
    canvas.Fill(Rect(0, kBandBottom - kAccentLine, kSplashWidth, kBandBottom),
                [](int x, int) { return Mix(kAccent, Rgb(59, 130, 246), x, kSplashWidth); });

    // The empty progress track the launcher fills with the bar.
    // The inner radius is small enough that every pixel under the bar gets the plain fill.
    canvas.Fill(Rect(kBarBox.left - 2, kBarBox.top - 2, kBarBox.right + 2, kBarBox.bottom + 2, 4), kTrackEdge);
    canvas.Fill(Rect(kBarBox.left - 1, kBarBox.top - 1, kBarBox.right + 1, kBarBox.bottom + 1, 3), kTrackFill);

    // A hairline frame so the borderless window stands off a white desktop.
    Shape frame;
    frame.Add(RoundedRect{0, 0, U(kSplashWidth), U(1), 0});
    frame.Add(RoundedRect{0, U(kSplashHeight - 1), U(kSplashWidth), U(kSplashHeight), 0});
    frame.Add(RoundedRect{0, 0, U(1), U(kSplashHeight), 0});
    frame.Add(RoundedRect{U(kSplashWidth - 1), 0, U(kSplashWidth), U(kSplashHeight), 0});
    canvas.Fill(frame,
                [](int, int y) { return y < kBandBottom ? WithAlpha(Rgb(8, 16, 36), 140) : Rgb(196, 203, 214); });
    return canvas;
}

Canvas DrawKeyedTestSplash() {
    Canvas canvas = DrawSplash();
    // Pixel centres are at (x + 0.5, y + 0.5); work in half pixels to keep them whole.
    const int r2 = 2 * kTestCornerRadius;
    for (int y = 0; y < kSplashHeight; ++y) {
        for (int x = 0; x < kSplashWidth; ++x) {
            const int cx = 2 * x + 1, cy = 2 * y + 1;
            const int nearX = cx < r2 ? r2 : (cx > 2 * kSplashWidth - r2 ? 2 * kSplashWidth - r2 : cx);
            const int nearY = cy < r2 ? r2 : (cy > 2 * kSplashHeight - r2 ? 2 * kSplashHeight - r2 : cy);
            const int dx = cx - nearX, dy = cy - nearY;
            const bool outsideCorner = dx * dx + dy * dy > r2 * r2;
            const bool inNotch =
                x >= kTestNotch.left && x < kTestNotch.right && y >= kTestNotch.top && y < kTestNotch.bottom;
            if (outsideCorner || inNotch) canvas.Set(x, y, kKeyMagenta);
        }
    }
    return canvas;
}

Canvas DrawBar() {
    // Lighter on top so the bar reads as slightly raised.
    constexpr Colour kShade[kBarHeight] = {Rgb(110, 170, 252), Rgb(84, 152, 250), Rgb(64, 136, 246),
                                           Rgb(52, 122, 238),  Rgb(42, 108, 226), Rgb(36, 96, 210)};
    Canvas canvas(kBarWidth, kBarHeight, kShade[0]);
    for (int y = 0; y < kBarHeight; ++y) {
        for (int x = 0; x < kBarWidth; ++x) canvas.Set(x, y, kShade[y]);
    }
    // Pure red is what the animation leaves out: it rounds the bar's ends off.
    constexpr Colour kLeftOut = Rgb(255, 0, 0);
    for (int y : {0, kBarHeight - 1}) {
        canvas.Set(0, y, kLeftOut);
        canvas.Set(kBarWidth - 1, y, kLeftOut);
    }
    return canvas;
}

Canvas DrawIcon(int size) {
    Canvas canvas(size, size, WithAlpha(kWhite, 0));
    // A rounded tile with the band's gradient, 1/16 of the size in from each edge.
    const int inset = size / 16;
    canvas.Fill(Rect(inset, inset, size - inset, size - inset, size * 7 / 32),
                [size](int x, int y) { return Mix(kBandTopLeft, kBandBottomRight, x + y, 2 * size); });
    canvas.Fill(DrawMonogram(size), kWhite);
    return canvas;
}

std::vector<ArtFile> BuildArtFiles() {
    std::vector<Canvas> icons;
    for (int size : kIconSizes) icons.push_back(DrawIcon(size));
    return {
        {"splash.bmp", EncodeBmp32(DrawSplash())},
        {"bar.bmp", EncodeBmp24(DrawBar())},
        {"launcher.ico", EncodeIco(icons)},
        {"splash_keyed_test.bmp", EncodeBmp32(DrawKeyedTestSplash())},
    };
}

}  // namespace artgen
