#include "app/region_scan.h"

#include <cstring>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace mivora {
namespace {

struct Rect {
    std::int32_t left, top, right, bottom;
    bool operator==(const Rect& o) const {
        return std::tie(left, top, right, bottom) == std::tie(o.left, o.top, o.right, o.bottom);
    }
};

std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ")";
}

std::uint32_t ReadUint32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::int32_t ReadInt32(const std::uint8_t* at) { return static_cast<std::int32_t>(ReadUint32(at)); }

// One RGNDATA block as handed to the callback, decoded.
struct Batch {
    std::size_t bufferSize;
    std::uint32_t count;
    std::uint32_t dwSize, iType, nCount, nRgnSize;
    Rect bound;
    std::vector<Rect> rects;
};

Batch Decode(const std::uint8_t* data, std::size_t bufferSize, std::uint32_t count) {
    Batch b{};
    b.bufferSize = bufferSize;
    b.count = count;
    b.dwSize = ReadUint32(data);
    b.iType = ReadUint32(data + 4);
    b.nCount = ReadUint32(data + 8);
    b.nRgnSize = ReadUint32(data + 12);
    b.bound = {ReadInt32(data + 16), ReadInt32(data + 20), ReadInt32(data + 24), ReadInt32(data + 28)};
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* r = data + 32 + 16 * i;
        b.rects.push_back({ReadInt32(r), ReadInt32(r + 4), ReadInt32(r + 8), ReadInt32(r + 12)});
    }
    return b;
}

constexpr std::size_t BufferSizeFor(std::size_t capacity) { return 32 + 16 * capacity; }

// A bottom-up 32-bit image, addressed with y = 0 at the top as the scan sees it.
class TestImage {
public:
    TestImage(int width, int height, std::size_t stride = 0)
        : m_width(width),
          m_height(height),
          m_stride(stride ? stride : static_cast<std::size_t>(width) * 4),
          m_bytes(m_stride * height, 0) {}

    // Byte order in memory is blue, green, red.
    void Set(int x, int y, std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
        std::uint8_t* p = m_bytes.data() + static_cast<std::size_t>(m_height - 1 - y) * m_stride + x * 4;
        p[0] = blue;
        p[1] = green;
        p[2] = red;
        p[3] = 0;
    }
    void SetKey(int x, int y) { Set(x, y, 255, 0, 255); }

    std::vector<std::uint8_t>& Bytes() { return m_bytes; }
    PixelGrid Grid(std::size_t strideOverride = 0) const {
        return {m_bytes.data(), m_width, m_height, strideOverride ? strideOverride : m_stride};
    }

private:
    int m_width;
    int m_height;
    std::size_t m_stride;
    std::vector<std::uint8_t> m_bytes;
};

std::vector<Batch> Scan(const PixelGrid& grid) {
    std::vector<Batch> batches;
    ScanKeyedRegion(grid, [&](const std::uint8_t* data, std::size_t size, std::uint32_t count) {
        batches.push_back(Decode(data, size, count));
    });
    return batches;
}

std::vector<Rect> AllRects(const std::vector<Batch>& batches) {
    std::vector<Rect> all;
    for (const auto& b : batches) all.insert(all.end(), b.rects.begin(), b.rects.end());
    return all;
}

TEST(RegionScanTest, OpaqueSplashIsOneRectanglePerRowInOneBatch) {
    TestImage image(440, 248);
    const auto batches = Scan(image.Grid());
    ASSERT_EQ(batches.size(), 1u);
    const Batch& b = batches[0];
    EXPECT_EQ(b.dwSize, 32u);
    EXPECT_EQ(b.iType, 1u);
    EXPECT_EQ(b.nCount, 248u);
    EXPECT_EQ(b.count, 248u);
    EXPECT_EQ(b.nRgnSize, 0u);
    EXPECT_EQ(b.bound, (Rect{0, 0, 440, 248}));
    EXPECT_EQ(b.bufferSize, BufferSizeFor(300));  // grew at the 101st and the 201st rectangle
    ASSERT_EQ(b.rects.size(), 248u);
    for (int y = 0; y < 248; ++y) {
        EXPECT_EQ(b.rects[y], (Rect{0, y, 440, y + 1}));
    }
}

TEST(RegionScanTest, KeyColourToleratesOnlyGreenUpTo16) {
    struct Case {
        std::uint8_t blue, green, red;  // in that order, as the bytes lie in memory
        bool key;
    };
    const Case cases[] = {
        {255, 0, 255, true},  {255, 16, 255, true}, {255, 17, 255, false},  {254, 0, 255, false},
        {255, 0, 254, false}, {0, 0, 0, false},     {255, 255, 255, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsKeyColour(c.blue, c.green, c.red), c.key)
            << "B=" << int(c.blue) << " G=" << int(c.green) << " R=" << int(c.red);

        // The middle pixel of an opaque row of three splits the row only if it is key.
        TestImage image(3, 1);
        image.Set(1, 0, c.blue, c.green, c.red);
        const auto rects = AllRects(Scan(image.Grid()));
        const std::vector<Rect> expected =
            c.key ? std::vector<Rect>{{0, 0, 1, 1}, {2, 0, 3, 1}} : std::vector<Rect>{{0, 0, 3, 1}};
        EXPECT_EQ(rects, expected) << "B=" << int(c.blue) << " G=" << int(c.green) << " R=" << int(c.red);
    }
}

TEST(RegionScanTest, RunsFollowTheKeyPixels) {
    // Rows of a 5-pixel-wide image: 'k' is key, '.' opaque.
    struct Case {
        const char* row;
        std::vector<Rect> expected;
    };
    const Case cases[] = {
        {".....", {{0, 0, 5, 1}}},
        {"kkkkk", {}},
        {"..k..", {{0, 0, 2, 1}, {3, 0, 5, 1}}},
        {"k...k", {{1, 0, 4, 1}}},
        {"kk..k", {{2, 0, 4, 1}}},
        {".k.k.", {{0, 0, 1, 1}, {2, 0, 3, 1}, {4, 0, 5, 1}}},
        {"....k", {{0, 0, 4, 1}}},
    };
    for (const auto& c : cases) {
        TestImage image(5, 1);
        for (int x = 0; x < 5; ++x) {
            if (c.row[x] == 'k') image.SetKey(x, 0);
        }
        EXPECT_EQ(AllRects(Scan(image.Grid())), c.expected) << c.row;
    }
}

TEST(RegionScanTest, RowsAreReadTopDownFromBottomUpMemory) {
    // Top row: key in column 0; middle row: all key; bottom row: key in column 2.
    TestImage image(3, 3);
    image.SetKey(0, 0);
    for (int x = 0; x < 3; ++x) image.SetKey(x, 1);
    image.SetKey(2, 2);
    const auto batches = Scan(image.Grid());
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].rects, (std::vector<Rect>{{1, 0, 3, 1}, {0, 2, 2, 3}}));
    EXPECT_EQ(batches[0].bound, (Rect{0, 0, 3, 3}));
}

TEST(RegionScanTest, AllKeyImageGivesOneEmptyBatch) {
    TestImage image(4, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) image.SetKey(x, y);
    const auto batches = Scan(image.Grid());
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].count, 0u);
    EXPECT_EQ(batches[0].nCount, 0u);
    EXPECT_EQ(batches[0].bound, (Rect{INT32_MAX, INT32_MAX, 0, 0}));
    EXPECT_EQ(batches[0].bufferSize, BufferSizeFor(100));
}

TEST(RegionScanTest, StrideIsRaisedToAMultipleOfFour) {
    // One pixel per row, rows 8 bytes apart. Read with the stride of 5 as given, the top row would
    // start inside the bottom row's padding and look opaque.
    TestImage image(1, 2, 8);
    image.SetKey(0, 0);
    const auto padded = Scan(image.Grid(5));
    EXPECT_EQ(AllRects(padded), (std::vector<Rect>{{0, 1, 1, 2}}));
    EXPECT_EQ(AllRects(Scan(image.Grid(8))), AllRects(padded));
}

TEST(RegionBatcherTest, CapacityGrowsByAHundredWhenFull) {
    std::vector<Batch> batches;
    RegionBatcher batcher(
        [&](const std::uint8_t* d, std::size_t s, std::uint32_t n) { batches.push_back(Decode(d, s, n)); });
    EXPECT_EQ(batcher.Capacity(), 100u);
    EXPECT_EQ(batcher.BufferSize(), BufferSizeFor(100));
    for (int i = 0; i < 100; ++i) batcher.Add(i, 0, i + 1, 1);
    EXPECT_EQ(batcher.Capacity(), 100u);
    batcher.Add(100, 0, 101, 1);
    EXPECT_EQ(batcher.Capacity(), 200u);
    EXPECT_EQ(batcher.BufferSize(), BufferSizeFor(200));
    batcher.Finish();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].count, 101u);
    EXPECT_EQ(batches[0].bufferSize, BufferSizeFor(200));
    // Rectangles stored before the growth survive it.
    EXPECT_EQ(batches[0].rects.front(), (Rect{0, 0, 1, 1}));
    EXPECT_EQ(batches[0].rects.back(), (Rect{100, 0, 101, 1}));
}

TEST(RegionScanTest, HundredAndOneRunsGrowTheBuffer) {
    // 201 pixels alternating opaque and key: 101 one-pixel runs.
    TestImage image(201, 1);
    for (int x = 1; x < 201; x += 2) image.SetKey(x, 0);
    const auto batches = Scan(image.Grid());
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].count, 101u);
    EXPECT_EQ(batches[0].bufferSize, BufferSizeFor(200));
    EXPECT_EQ(batches[0].bound, (Rect{0, 0, 201, 1}));
}

class RegionBatchSplitTest : public ::testing::Test {
protected:
    // A one-pixel-wide opaque column: one rectangle per row.
    static std::vector<Batch> ScanColumn(int rows) {
        TestImage image(1, rows);
        return Scan(image.Grid());
    }
};

TEST_F(RegionBatchSplitTest, TwoThousandAndOneRectanglesMakeTwoBatches) {
    const auto batches = ScanColumn(2001);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].count, 2000u);
    EXPECT_EQ(batches[0].bufferSize, BufferSizeFor(2000));
    EXPECT_EQ(batches[0].bound, (Rect{0, 0, 1, 2000}));
    EXPECT_EQ(batches[0].rects.back(), (Rect{0, 1999, 1, 2000}));
    // The capacity is kept; count and bounds start again.
    EXPECT_EQ(batches[1].count, 1u);
    EXPECT_EQ(batches[1].nCount, 1u);
    EXPECT_EQ(batches[1].bufferSize, BufferSizeFor(2000));
    EXPECT_EQ(batches[1].bound, (Rect{0, 2000, 1, 2001}));
    EXPECT_EQ(batches[1].rects, (std::vector<Rect>{{0, 2000, 1, 2001}}));
}

TEST_F(RegionBatchSplitTest, ExactlyTwoThousandMakeNoEmptyTrailingBatch) {
    const auto batches = ScanColumn(2000);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].count, 2000u);
}

}  // namespace
}  // namespace mivora
