#include "app/region_win.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gdi_win.h"

namespace mivora {
namespace {

using OwnedRegion = UniqueOwner<GdiObjectTraits<HRGN>>;
using OwnedBitmap = UniqueOwner<GdiObjectTraits<HBITMAP>>;

// A test picture drawn as text rows, top row first: '.' opaque grey, 'k' magenta key,
// 'g' near-magenta with green 16 (still key), 'G' green 17 (opaque).
using Picture = std::vector<std::string>;

void PixelFor(char c, std::uint8_t* bgr) {
    switch (c) {
        case 'k': bgr[0] = 255, bgr[1] = 0, bgr[2] = 255; break;
        case 'g': bgr[0] = 255, bgr[1] = 16, bgr[2] = 255; break;
        case 'G': bgr[0] = 255, bgr[1] = 17, bgr[2] = 255; break;
        default: bgr[0] = 128, bgr[1] = 128, bgr[2] = 128; break;
    }
}

bool IsKeyChar(char c) { return c == 'k' || c == 'g'; }

// Makes a DIB section of the given depth (24 or 32) holding the picture.
OwnedBitmap MakeBitmap(const Picture& picture, int bitsPerPixel) {
    const int width = static_cast<int>(picture[0].size());
    const int height = static_cast<int>(picture.size());
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = static_cast<WORD>(bitsPerPixel);
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    OwnedBitmap bitmap(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!bitmap || !bits) return OwnedBitmap();
    const int bytesPerPixel = bitsPerPixel / 8;
    const int stride = ((width * bitsPerPixel + 31) / 32) * 4;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = static_cast<std::uint8_t*>(bits) + (height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) PixelFor(picture[y][x], row + x * bytesPerPixel);
    }
    GdiFlush();
    return bitmap;
}

// Every pixel must be inside the region exactly when it is not key.
void ExpectRegionMatches(HRGN region, const Picture& picture) {
    for (std::size_t y = 0; y < picture.size(); ++y) {
        for (std::size_t x = 0; x < picture[y].size(); ++x) {
            EXPECT_EQ(PtInRegion(region, static_cast<int>(x), static_cast<int>(y)) != 0, !IsKeyChar(picture[y][x]))
                << "pixel " << x << "," << y << " '" << picture[y][x] << "'";
        }
    }
}

TEST(RegionFromKeyedBitmapTest, NullBitmapGivesNullRegion) { EXPECT_EQ(RegionFromKeyedBitmap(nullptr), nullptr); }

TEST(RegionFromKeyedBitmapTest, RegionIsEveryPixelThatIsNotKey) {
    struct Case {
        const char* what;
        Picture picture;
    };
    const Case cases[] = {
        {"all opaque", {"....", "....", "...."}},
        {"holes and a keyed row", {"k..k.", "kkkkk", ".k...", "....k"}},
        {"green tolerance", {".g.G.", "gGgGg"}},
        {"odd width pads the 24-bit rows", {"k..", ".k.", "..k"}},
    };
    for (const auto& c : cases) {
        for (int depth : {32, 24}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(depth) + " bits");
            OwnedBitmap bitmap = MakeBitmap(c.picture, depth);
            ASSERT_TRUE(bitmap);
            OwnedRegion region(RegionFromKeyedBitmap(bitmap.get()));
            ASSERT_TRUE(region);
            ExpectRegionMatches(region.get(), c.picture);
        }
    }
}

TEST(RegionFromKeyedBitmapTest, AllKeyBitmapGivesAnEmptyRegion) {
    OwnedBitmap bitmap = MakeBitmap({"kkk", "kgk"}, 32);
    ASSERT_TRUE(bitmap);
    OwnedRegion region(RegionFromKeyedBitmap(bitmap.get()));
    ASSERT_TRUE(region);
    RECT box{};
    EXPECT_EQ(GetRgnBox(region.get(), &box), NULLREGION);
}

TEST(RegionFromKeyedBitmapTest, BatchesAreJoined) {
    // 2001 one-pixel runs in one row: two batches of rectangles, both must be in the region.
    Picture row(1, std::string(4001, '.'));
    for (std::size_t x = 1; x < row[0].size(); x += 2) row[0][x] = 'k';
    OwnedBitmap bitmap = MakeBitmap(row, 32);
    ASSERT_TRUE(bitmap);
    OwnedRegion region(RegionFromKeyedBitmap(bitmap.get()));
    ASSERT_TRUE(region);
    ExpectRegionMatches(region.get(), row);
    RECT box{};
    EXPECT_EQ(GetRgnBox(region.get(), &box), COMPLEXREGION);
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.right, 4001);
}

TEST(RegionFromKeyedBitmapTest, BitmapSelectedElsewhereGivesNull) {
    // A bitmap can be selected into one DC only, so the copy cannot be made.
    OwnedBitmap bitmap = MakeBitmap({"..", ".."}, 32);
    ASSERT_TRUE(bitmap);
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_TRUE(dc);
    HGDIOBJ previous = SelectObject(dc, bitmap.get());
    HRGN region = RegionFromKeyedBitmap(bitmap.get());
    SelectObject(dc, previous);
    DeleteDC(dc);
    if (region) DeleteObject(region);
    EXPECT_EQ(region, nullptr);
}

// The keyed test splash from res/: rounded corners of radius 24 and a 40 x 40 notch in the
// middle of the top edge (columns 200 to 239, rows 0 to 39) lie outside the window.
TEST(RegionFromKeyedBitmapTest, KeyedTestSplashCutsCornersAndNotch) {
    std::string path = __FILE__;
    path = path.substr(0, path.find_last_of("/\\") + 1) + "../res/splash_keyed_test.bmp";
    OwnedBitmap bitmap(static_cast<HBITMAP>(
        LoadImageA(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION)));
    ASSERT_TRUE(bitmap) << "cannot load " << path;
    OwnedRegion region(RegionFromKeyedBitmap(bitmap.get()));
    ASSERT_TRUE(region);

    const struct {
        int x, y;
        bool inside;
    } points[] = {
        {0, 0, false},  {439, 0, false}, {0, 247, false}, {439, 247, false}, {5, 5, false},    {434, 242, false},
        {7, 7, true},   {24, 0, true},   {0, 24, true},   {200, 0, false},   {239, 39, false}, {220, 20, false},
        {199, 0, true}, {240, 39, true}, {220, 40, true}, {220, 124, true},  {100, 200, true}, {24, 216, true},
    };
    for (const auto& p : points) {
        EXPECT_EQ(PtInRegion(region.get(), p.x, p.y) != 0, p.inside) << p.x << "," << p.y;
    }
    RECT box{};
    EXPECT_EQ(GetRgnBox(region.get(), &box), COMPLEXREGION);
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.top, 0);
    EXPECT_EQ(box.right, 440);
    EXPECT_EQ(box.bottom, 248);
}

}  // namespace
}  // namespace mivora
