// Checks the committed artwork in res/ for what the launcher relies on. That the files are exactly
// what artgen draws is checked separately by redrawing them (see CMakeLists.txt).
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/region_scan.h"
#include "artwork.h"

namespace artgen {
namespace {

// Reads the BMP and ICO files from MIVORA_RES_DIR as raw bytes and checks headers, sizes and
// single pixels against the constants in artwork.h. LoadRes feeds ParseBmp, whose Bmp gives the
// tests pixels by position and gives WindowMask a grid for the launcher's own region scan. The
// icon test walks its file's bytes directly. A file that can't be opened loads as empty bytes,
// which the size checks report. ParseBmp records failures without stopping the test, so a test
// must look at HasFailure before it reads pixels.
Bytes LoadRes(const std::string& name) {
    std::ifstream in(std::string(MIVORA_RES_DIR) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Little-endian, low byte first: the bytes 0x28 0x00 read as 40. Access goes through at(), so an
// offset past the end throws instead of reading stray memory.
std::uint32_t Read16(const Bytes& b, std::size_t at) { return b.at(at) | b.at(at + 1) << 8; }
std::uint32_t Read32(const Bytes& b, std::size_t at) { return Read16(b, at) | Read16(b, at + 2) << 16; }

// The members follow the byte order of a BMP pixel, so {0, 0, 255, 0} is pure red.
struct Pixel {
    std::uint8_t blue, green, red, fourth;
    bool operator==(const Pixel& o) const {
        return blue == o.blue && green == o.green && red == o.red && fourth == o.fourth;
    }
    bool operator!=(const Pixel& o) const { return !(*this == o); }
    int Sum() const { return blue + green + red; }
};

// GoogleTest uses this to print pixels in failure messages. The int() casts make the bytes appear
// as numbers and not as characters.
std::ostream& operator<<(std::ostream& os, const Pixel& p) {
    return os << "(B" << int(p.blue) << " G" << int(p.green) << " R" << int(p.red) << " X" << int(p.fourth) << ")";
}

// A parsed BMP file; pixel (0, 0) is the top-left one whatever the row order in the file.
struct Bmp {
    Bytes bytes;
    std::int32_t width = 0, height = 0;
    int bitsPerPixel = 0;
    // stride counts the padding at the end of each stored row. Both stay 0 when ParseBmp gives up
    // on a file that is too short.
    std::uint32_t stride = 0, pixelOffset = 0;

    Pixel At(int x, int y) const {
        // Rows are stored bottom-up, so in the 248-row splash y = 0 reads stored row 247.
        const std::size_t row = static_cast<std::size_t>(height - 1 - y);
        const std::size_t at = pixelOffset + row * stride + static_cast<std::size_t>(x) * (bitsPerPixel / 8);
        return {bytes.at(at), bytes.at(at + 1), bytes.at(at + 2),
                static_cast<std::uint8_t>(bitsPerPixel == 32 ? bytes.at(at + 3) : 0)};
    }
    // Points into bytes at the first stored row, the bottom one of the picture, so the Bmp has to
    // outlive the grid.
    mivora::PixelGrid Grid() const { return {bytes.data() + pixelOffset, width, height, stride}; }
};

// Parses and checks the headers the launcher's LoadImage and the resource compiler expect.
Bmp ParseBmp(const std::string& name, int width, int height, int bitsPerPixel) {
    Bmp bmp;
    bmp.bytes = LoadRes(name);
    const Bytes& b = bmp.bytes;
    EXPECT_GE(b.size(), 54u) << name;
    // 54 is the 14-byte file header plus the 40-byte info header, so past this point every header
    // read is in bounds. ASSERT macros can't be used in a function that returns a value, hence the
    // EXPECT above and this explicit return.
    if (b.size() < 54) return bmp;
    EXPECT_EQ(b[0], 'B') << name;
    EXPECT_EQ(b[1], 'M') << name;
    EXPECT_EQ(Read32(b, 2), b.size()) << name;
    EXPECT_EQ(Read32(b, 14), 40u) << name << ": BITMAPINFOHEADER";
    bmp.width = static_cast<std::int32_t>(Read32(b, 18));
    bmp.height = static_cast<std::int32_t>(Read32(b, 22));
    bmp.bitsPerPixel = static_cast<int>(Read16(b, 28));
    EXPECT_EQ(bmp.width, width) << name;
    EXPECT_EQ(bmp.height, height) << name << ": positive height means bottom-up";
    EXPECT_EQ(Read16(b, 26), 1u) << name << ": planes";
    EXPECT_EQ(bmp.bitsPerPixel, bitsPerPixel) << name;
    EXPECT_EQ(Read32(b, 30), 0u) << name << ": BI_RGB";
    // Rounds a row up to whole 32-bit words. The bar has 393 * 24 = 9432 bits, which makes 295
    // words or 1180 bytes; the splash needs no padding, 440 * 4 = 1760.
    bmp.stride = ((static_cast<std::uint32_t>(width) * bitsPerPixel + 31) / 32) * 4;
    bmp.pixelOffset = Read32(b, 10);
    EXPECT_EQ(bmp.pixelOffset, 54u) << name;
    // An exact match, so neither missing rows nor trailing bytes pass: 54 + 1760 * 248 = 436534
    // for the splash.
    EXPECT_EQ(b.size(), bmp.pixelOffset + bmp.stride * static_cast<std::uint32_t>(height)) << name;
    return bmp;
}

// Asks the launcher's own colour test, which takes blue before red, so the tests hold no second
// definition of the key colour.
bool IsKey(const Pixel& p) { return mivora::IsKeyColour(p.blue, p.green, p.red); }

// Runs the launcher's window-shape scan and paints the region back into a mask.
std::vector<std::vector<bool>> WindowMask(const Bmp& bmp) {
    // Starts all false and is only ever set to true, so the rectangles add up even if the scan
    // delivers them in several calls.
    std::vector<std::vector<bool>> inside(bmp.height, std::vector<bool>(bmp.width, false));
    mivora::ScanKeyedRegion(bmp.Grid(), [&](const std::uint8_t* data, std::size_t, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            // The data has a 32-byte header followed by 16-byte rectangles, the layout of Windows'
            // RGNDATA; rectangle 2 starts at byte 64.
            const std::size_t at = 32 + 16 * i;
            const Bytes rect(data + at, data + at + 16);
            const int left = static_cast<int>(Read32(rect, 0)), top = static_cast<int>(Read32(rect, 4));
            const int right = static_cast<int>(Read32(rect, 8)), bottom = static_cast<int>(Read32(rect, 12));
            // Right and bottom are exclusive. The at() calls make a rectangle that leaves the
            // bitmap throw.
            for (int y = top; y < bottom; ++y)
                for (int x = left; x < right; ++x) inside.at(y).at(x) = true;
        }
    });
    return inside;
}

class SplashTest : public ::testing::Test {
protected:
    // Runs before each test. GoogleTest skips a test body only after a fatal failure in SetUp, and
    // ParseBmp's are not fatal, so each body begins with its own HasFailure check.
    void SetUp() override { m_splash = ParseBmp("splash.bmp", kSplashWidth, kSplashHeight, 32); }
    Bmp m_splash;
};

TEST_F(SplashTest, HasNoKeyPixelSoTheWindowIsTheWholeRectangle) {
    if (HasFailure()) return;
    int keyPixels = 0;
    for (int y = 0; y < kSplashHeight; ++y)
        for (int x = 0; x < kSplashWidth; ++x) keyPixels += IsKey(m_splash.At(x, y));
    EXPECT_EQ(keyPixels, 0);
    // Counting key pixels tests the colours alone; this also runs the scan and demands that it
    // covers every pixel.
    const auto inside = WindowMask(m_splash);
    for (int y = 0; y < kSplashHeight; ++y)
        for (int x = 0; x < kSplashWidth; ++x) ASSERT_TRUE(inside[y][x]) << x << "," << y;
}

TEST_F(SplashTest, FourthByteIsZero) {
    if (HasFailure()) return;
    // ASSERT ends the test at the first bad pixel; EXPECT could report up to 109120 of them.
    for (int y = 0; y < kSplashHeight; ++y)
        for (int x = 0; x < kSplashWidth; ++x) ASSERT_EQ(m_splash.At(x, y).fourth, 0) << x << "," << y;
}

TEST_F(SplashTest, TextBoxesAreLightAndPlain) {
    if (HasFailure()) return;
    // The launcher writes (50,50,50) text into these boxes; a plain light ground keeps it legible.
    for (const PixelRect& box : {kStatusBox, kPercentBox}) {
        // The top-left pixel stands for the whole box: it must be light, and every other pixel
        // must equal it.
        const Pixel ground = m_splash.At(box.left, box.top);
        EXPECT_GE(ground.blue, 235);
        EXPECT_GE(ground.green, 235);
        EXPECT_GE(ground.red, 235);
        for (int y = box.top; y < box.bottom; ++y)
            for (int x = box.left; x < box.right; ++x) ASSERT_EQ(m_splash.At(x, y), ground) << x << "," << y;
    }
}

TEST_F(SplashTest, EmptyTrackSurroundsTheBar) {
    if (HasFailure()) return;
    // Four pixels left of the bar at (20, 216), just outside the track, whose edge starts at x =
    // 22.
    const Pixel panel = m_splash.At(kBarBox.left - 4, (kBarBox.top + kBarBox.bottom) / 2);
    const Pixel track = m_splash.At(kBarBox.left, kBarBox.top);
    // Empty: one plain colour under the whole bar, darker than the panel around it.
    EXPECT_LT(track.Sum(), panel.Sum());
    for (int y = kBarBox.top; y < kBarBox.bottom; ++y)
        for (int x = kBarBox.left; x < kBarBox.right; ++x) ASSERT_EQ(m_splash.At(x, y), track) << x << "," << y;
    // The groove reaches past the bar on every side, so a full bar still sits inside it.
    const int midX = (kBarBox.left + kBarBox.right) / 2, midY = (kBarBox.top + kBarBox.bottom) / 2;
    const struct {
        int x, y;
    } rim[] = {{midX, kBarBox.top - 1}, {midX, kBarBox.bottom}, {kBarBox.left - 1, midY}, {kBarBox.right, midY}};
    // These pixels lie directly outside the bar. The bottom and right edges are exclusive, so
    // there the first outside pixel needs no + 1.
    for (const auto& p : rim) EXPECT_LT(m_splash.At(p.x, p.y).Sum(), panel.Sum()) << p.x << "," << p.y;
    // ...and stops within two pixels.
    EXPECT_EQ(m_splash.At(midX, kBarBox.top - 3), panel);
    // + 2 mirrors the - 3 above: rows 210 and 221 are each the third row away from the bar, which
    // fills rows 213 to 218.
    EXPECT_EQ(m_splash.At(midX, kBarBox.bottom + 2), panel);
}

TEST(KeyedTestSplashTest, KeyPixelsAreExactlyTheRoundedCornersAndTheNotch) {
    const Bmp keyed = ParseBmp("splash_keyed_test.bmp", kSplashWidth, kSplashHeight, 32);
    const Bmp splash = ParseBmp("splash.bmp", kSplashWidth, kSplashHeight, 32);
    // Covers both files. At() on a Bmp left empty by a failed parse would throw.
    if (::testing::Test::HasFailure()) return;

    // Corner pixels whose centre lies more than 24 px from the centre of the corner's circle.
    auto outsideCorner = [](int x, int y) {
        // The radius and the notch below are written out as numbers, so a change to
        // kTestCornerRadius or kTestNotch has to be made here too.
        const double r = 24;
        // Clamps the pixel's centre to the nearest circle centre. Away from the corners at least
        // one axis then has distance 0 and the other at most 23.5, so only corner pixels can
        // exceed r.
        const double cx = x + 0.5 < r ? r : (x + 0.5 > kSplashWidth - r ? kSplashWidth - r : x + 0.5);
        const double cy = y + 0.5 < r ? r : (y + 0.5 > kSplashHeight - r ? kSplashHeight - r : y + 0.5);
        return (x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy) > r * r;
    };
    auto inNotch = [](int x, int y) { return x >= 200 && x < 240 && y >= 0 && y < 40; };

    const auto inside = WindowMask(keyed);
    int keyPixels = 0;
    for (int y = 0; y < kSplashHeight; ++y) {
        for (int x = 0; x < kSplashWidth; ++x) {
            const bool expectKey = outsideCorner(x, y) || inNotch(x, y);
            const Pixel p = keyed.At(x, y);
            ASSERT_EQ(IsKey(p), expectKey) << x << "," << y << " " << p;
            ASSERT_EQ(inside[y][x], !expectKey) << x << "," << y;
            // Outside the key areas the keyed splash must be the plain splash, pixel for pixel.
            if (!expectKey) {
                ASSERT_EQ(p, splash.At(x, y)) << x << "," << y;
            }
            keyPixels += expectKey;
        }
    }
    // Spot checks on the corners, so a wrong radius in both places above would still show.
    EXPECT_TRUE(IsKey(keyed.At(0, 0)));
    // These two bracket the radius on the diagonal: (5, 5) gives 2 * 18.5^2 = 684.5, above 576,
    // and (7, 7) gives 2 * 16.5^2 = 544.5, below it.
    EXPECT_TRUE(IsKey(keyed.At(5, 5)));
    EXPECT_FALSE(IsKey(keyed.At(7, 7)));
    EXPECT_TRUE(IsKey(keyed.At(kSplashWidth - 1, kSplashHeight - 1)));
    EXPECT_FALSE(IsKey(keyed.At(24, 0)));
    // Each corner loses about r^2 (1 - pi/4) pixels.
    const double perCorner = (keyPixels - 40 * 40) / 4.0;
    EXPECT_NEAR(perCorner, 24 * 24 * (1 - 3.14159265 / 4), 3.0);
}

TEST(BarTest, BlueWithPureRedCornersOnly) {
    const Bmp bar = ParseBmp("bar.bmp", kBarWidth, kBarHeight, 24);
    if (::testing::Test::HasFailure()) return;
    EXPECT_EQ(bar.stride, 1180u);  // 393 * 3 padded to four bytes
    // At() returns 0 as the fourth byte of a 24-bit pixel, so it has to be 0 here as well.
    const Pixel red{0, 0, 255, 0};
    for (int y = 0; y < kBarHeight; ++y) {
        for (int x = 0; x < kBarWidth; ++x) {
            const bool corner = (x == 0 || x == kBarWidth - 1) && (y == 0 || y == kBarHeight - 1);
            const Pixel p = bar.At(x, y);
            if (corner) {
                EXPECT_EQ(p, red) << x << "," << y;
            } else {
                EXPECT_NE(p, red) << x << "," << y;
                // The sum is computed as int, so it can't wrap around at 255.
                EXPECT_GT(p.blue, p.red + 60) << x << "," << y << " " << p;
                EXPECT_GT(p.blue, p.green) << x << "," << y << " " << p;
            }
        }
    }
}

TEST(IconTest, ThreeAlphaImagesWithMatchingMasks) {
    const Bytes ico = LoadRes("launcher.ico");
    ASSERT_GE(ico.size(), 6u + 3 * 16);
    EXPECT_EQ(Read16(ico, 0), 0u);
    EXPECT_EQ(Read16(ico, 2), 1u) << "type: icon";
    ASSERT_EQ(Read16(ico, 4), 3u);

    // The first image follows the 6-byte header and three 16-byte entries directly, and each later
    // one must start where the previous one ends.
    std::size_t expectedOffset = 6 + 3 * 16;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        const int size = kIconSizes[i];
        const std::size_t entry = 6 + 16 * i;
        EXPECT_EQ(ico[entry], size);
        EXPECT_EQ(ico[entry + 1], size);
        EXPECT_EQ(Read16(ico, entry + 4), 1u) << "planes";
        EXPECT_EQ(Read16(ico, entry + 6), 32u) << "bits per pixel";
        // The mask has one bit per pixel, with rows padded to four bytes: 16, 8 and 4 bytes for
        // sizes 128, 48 and 32.
        const std::uint32_t maskStride = ((size + 31) / 32) * 4;
        // Info header, 32-bit pixels, then the mask. For size 32 that is 40 + 4096 + 128 = 4264
        // bytes.
        const std::uint32_t bodySize = 40 + 4 * size * size + maskStride * size;
        EXPECT_EQ(Read32(ico, entry + 8), bodySize);
        const std::uint32_t offset = Read32(ico, entry + 12);
        EXPECT_EQ(offset, expectedOffset);
        expectedOffset += bodySize;
        // Has to be fatal, because the reads through ico[...] below are not bounds-checked.
        ASSERT_LE(offset + bodySize, ico.size());

        EXPECT_EQ(Read32(ico, offset), 40u);
        EXPECT_EQ(Read32(ico, offset + 4), static_cast<std::uint32_t>(size));
        EXPECT_EQ(Read32(ico, offset + 8), static_cast<std::uint32_t>(2 * size)) << "colour and mask rows";
        EXPECT_EQ(Read16(ico, offset + 14), 32u);
        EXPECT_EQ(Read32(ico, offset + 16), 0u) << "BI_RGB";

        const std::size_t colour = offset + 40;
        const std::size_t mask = colour + 4 * size * size;
        // Byte offset of a pixel's blue value, with rows bottom-up; alpha is three bytes further
        // on.
        auto pixel = [&](int x, int y) { return colour + 4 * ((size - 1 - y) * size + x); };
        int transparent = 0, opaque = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const std::uint8_t alpha = ico[pixel(x, y) + 3];
                // The leftmost pixel is the highest bit: x = 10 tests 0x20 in the row's second
                // byte. A set bit marks a fully transparent pixel, so partly transparent edge
                // pixels must have it clear.
                const bool maskBit = ico[mask + (size - 1 - y) * maskStride + x / 8] & (0x80 >> (x % 8));
                ASSERT_EQ(maskBit, alpha == 0) << x << "," << y;
                transparent += alpha == 0;
                opaque += alpha == 255;
            }
        }
        // A rounded tile: clear corners, solid middle, and a white stroke of the M on the left stem.
        EXPECT_EQ(ico[pixel(0, 0) + 3], 0);
        EXPECT_EQ(ico[pixel(size - 1, size - 1) + 3], 0);
        EXPECT_EQ(ico[pixel(size / 2, size / 2) + 3], 255);
        // Scales column 40 of the 128-pixel icon, giving columns 15 and 10 in the smaller ones.
        const std::size_t stem = pixel(size * 40 / 128, size / 2);
        EXPECT_GE(ico[stem], 240);
        EXPECT_GE(ico[stem + 1], 240);
        EXPECT_GE(ico[stem + 2], 240);
        EXPECT_GT(transparent, 0);
        EXPECT_GT(opaque, size * size / 2);
    }
    // Nothing may follow the last image.
    EXPECT_EQ(expectedOffset, ico.size());
}

}  // namespace
}  // namespace artgen
