// The keyed-bitmap scan behind the launcher's window shape (app/region_scan.h), checked against a
// pixel-by-pixel model of the image.
//
// - Every pixel not of the key colour is covered by exactly one rectangle, no key pixel by any, and
//   every rectangle is one maximal run of one row, inside the image, handed out top row first and
//   left to right.
// - The RGNDATA blocks are well formed: header size 32, type rectangles, count as handed over, bounds
//   those of the block's rectangles, the buffer large enough for them; full blocks of kMaxBatch until
//   the last, and one empty block for an image with no opaque pixel at all.
// - The scan reads nothing outside the pixels: the bitmap is allocated to end exactly after the last
//   pixel of the top row (ASan sees any read past it).
//
// Input, front to back: width, height (a byte each; the height is cut to keep 8192 pixels at most), row padding in
// bytes (byte mod 8; a stride that is not a multiple of 4 is the caller's, the scan rounds it up), mode (byte), then
// pixels in memory order (the image's bottom row first). Mode even: one byte a pixel, choosing from colours on either
// side of the key colour's edges. Mode odd: one bit a pixel, key or the nearest colour that is not,
// so that a few bytes make images of thousands of runs and more than one block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/region_scan.h"
#include "fuzz/fuzz_check.h"

namespace mivora {
namespace {

struct Colour {
    std::uint8_t blue, green, red;
};

// Key: blue 255, red 255, green 0 to 16.
Colour FromByte(std::uint8_t byte) {
    switch (byte & 7) {
        case 0: return {255, 0, 255};
        case 1: return {255, 16, 255};
        case 2: return {255, 17, 255};
        case 3: return {254, 0, 255};
        case 4: return {255, 0, 254};
        case 5: return {0, 0, 0};
        default: return {255, static_cast<std::uint8_t>(byte >> 3), 255};  // green 0..31 across the edge
    }
}

bool ModelIsKey(const Colour& c) { return c.blue == 255 && c.red == 255 && c.green <= 16; }

std::uint32_t ReadUint32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::int32_t ReadInt32(const std::uint8_t* at) { return static_cast<std::int32_t>(ReadUint32(at)); }

constexpr int kMaxPixels = 8192;

struct Block {
    std::size_t bufferSize;
    std::uint32_t count;
};

}  // namespace
}  // namespace mivora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mivora;
    fuzz::ByteReader in(data, size);
    const int width = in.Byte();
    // At most kMaxPixels: enough for several blocks of rectangles, few enough for many runs a second.
    const int height = width > 0 ? std::min<int>(in.Byte(), kMaxPixels / width) : in.Byte();
    const std::size_t stride = static_cast<std::size_t>(width) * 4 + in.Byte() % 8;
    const std::size_t rowPitch = (stride + 3) & ~static_cast<std::size_t>(3);
    const bool bits = in.Byte() % 2 == 1;

    // The model: key or not for every pixel, y = 0 the image's top row.
    std::vector<bool> key(static_cast<std::size_t>(width) * height);
    auto isKey = [&](int x, int y) { return static_cast<bool>(key[static_cast<std::size_t>(y) * width + x]); };
    // Rows of rowPitch bytes, the last one (the image's top row) ending at its last pixel.
    const std::size_t bitmapSize = height > 0 ? (height - 1) * rowPitch + width * 4 : 0;
    // Row padding reads as an opaque colour, so a scan that strayed into it would add rectangles.
    std::vector<std::uint8_t> bitmap(bitmapSize, 0xCC);
    std::uint8_t bitSource = 0;
    int bitsLeft = 0;
    for (int memoryRow = 0; memoryRow < height; ++memoryRow) {
        for (int x = 0; x < width; ++x) {
            Colour colour{};
            if (bits) {
                if (bitsLeft == 0) {
                    bitSource = in.Byte();
                    bitsLeft = 8;
                }
                colour = (bitSource & 1) ? Colour{255, 0, 255} : Colour{255, 17, 255};
                bitSource >>= 1;
                --bitsLeft;
            } else {
                colour = FromByte(in.Byte());
            }
            std::uint8_t* pixel = bitmap.data() + memoryRow * rowPitch + x * 4;
            pixel[0] = colour.blue;
            pixel[1] = colour.green;
            pixel[2] = colour.red;
            pixel[3] = static_cast<std::uint8_t>(x * 37 + memoryRow);  // the unused byte never matters
            key[static_cast<std::size_t>(height - 1 - memoryRow) * width + x] = ModelIsKey(colour);
        }
    }

    std::vector<int> covered(static_cast<std::size_t>(width) * height, 0);
    std::vector<Block> blocks;
    std::int64_t lastTop = -1;
    std::int64_t lastRight = -1;
    const PixelGrid grid{bitmap.data(), width, height, stride};
    ScanKeyedRegion(grid, [&](const std::uint8_t* rgn, std::size_t bufferSize, std::uint32_t count) {
        blocks.push_back({bufferSize, count});
        FUZZ_CHECK(bufferSize >= RegionBatcher::kHeaderSize + RegionBatcher::kRectSize * count);
        FUZZ_CHECK(ReadUint32(rgn) == RegionBatcher::kHeaderSize);
        FUZZ_CHECK(ReadUint32(rgn + 4) == 1);  // RDH_RECTANGLES
        FUZZ_CHECK(ReadUint32(rgn + 8) == count);
        FUZZ_CHECK(count <= RegionBatcher::kMaxBatch);
        std::int32_t boundLeft = INT32_MAX, boundTop = INT32_MAX, boundRight = INT32_MIN, boundBottom = INT32_MIN;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* r = rgn + RegionBatcher::kHeaderSize + RegionBatcher::kRectSize * i;
            const std::int32_t left = ReadInt32(r), top = ReadInt32(r + 4), right = ReadInt32(r + 8),
                               bottom = ReadInt32(r + 12);
            FUZZ_CHECK(0 <= top && top < height && bottom == top + 1);
            FUZZ_CHECK(0 <= left && left < right && right <= width);
            // Top row first, left to right, and runs of one row apart (a key pixel between them).
            FUZZ_CHECK(top > lastTop || (top == lastTop && left > lastRight));
            lastTop = top;
            lastRight = right;
            // Maximal: the pixels either side are key pixels or outside the image.
            FUZZ_CHECK(left == 0 || isKey(left - 1, top));
            FUZZ_CHECK(right == width || isKey(right, top));
            for (std::int32_t x = left; x < right; ++x) ++covered[static_cast<std::size_t>(top) * width + x];
            boundLeft = std::min(boundLeft, left);
            boundTop = std::min(boundTop, top);
            boundRight = std::max(boundRight, right);
            boundBottom = std::max(boundBottom, bottom);
        }
        if (count > 0) {
            FUZZ_CHECK(ReadInt32(rgn + 16) == boundLeft && ReadInt32(rgn + 20) == boundTop);
            FUZZ_CHECK(ReadInt32(rgn + 24) == boundRight && ReadInt32(rgn + 28) == boundBottom);
        }
    });

    std::size_t opaque = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            FUZZ_CHECK(covered[static_cast<std::size_t>(y) * width + x] == (isKey(x, y) ? 0 : 1));
            opaque += isKey(x, y) ? 0 : 1;
        }
    }
    FUZZ_CHECK(!blocks.empty());
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i) FUZZ_CHECK(blocks[i].count == RegionBatcher::kMaxBatch);
    FUZZ_CHECK(blocks.back().count > 0 || (blocks.size() == 1 && opaque == 0));
    return 0;
}
