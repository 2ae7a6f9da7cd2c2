// Turns a 32-bit bitmap into the rectangles of a window region: every pixel that is not of the
// key colour belongs to the window. The rectangles come out in batches laid out as the RGNDATA
// block that ExtCreateRegion takes, so the Win32 side only creates one region per batch and ORs
// them together. No Win32 here, so the scan is tested on the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace mivora {

// Pixels stored as the 32-bit DIB section GDI hands back: bytes blue, green, red, unused; the
// first row in memory is the image's bottom row. stride is the distance between rows in bytes;
// a stride that is not a multiple of 4 is raised to the next one, as DIB rows always are.
struct PixelGrid {
    const std::uint8_t* bits;
    int width;
    int height;
    std::size_t stride;
};

// The key colour is magenta with a little slack in green, so artwork that was saved through a
// slightly lossy tool still cuts out cleanly.
constexpr bool IsKeyColour(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    return blue == 255 && green <= 16 && red == 255;
}

// (rgnData, bufferSize, count): a whole RGNDATA block of bufferSize bytes holding count
// rectangles. The data lives only for the duration of the call.
using RegionBatchCallback =
    std::function<void(const std::uint8_t* rgnData, std::size_t bufferSize, std::uint32_t count)>;

// Collects rectangles into an RGNDATA block: a 32-byte header (dwSize, iType, nCount, nRgnSize,
// rcBound) followed by 16 bytes per rectangle, all little-endian int32/uint32. Regions built
// from one huge block are slow to create, so every kMaxBatch rectangles the block is handed on
// and started afresh.
class RegionBatcher {
public:
    static constexpr std::size_t kHeaderSize = 32;
    static constexpr std::size_t kRectSize = 16;
    static constexpr std::uint32_t kCapacityStep = 100;
    static constexpr std::uint32_t kMaxBatch = 2000;

    explicit RegionBatcher(RegionBatchCallback onBatch);

    void Add(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);

    // Hands on what is left. An image with no opaque pixel at all still yields one empty block,
    // so the caller ends up with an empty region rather than none.
    void Finish();

    // Room for this many rectangles; grows by kCapacityStep, never shrinks.
    std::uint32_t Capacity() const { return m_capacity; }
    std::uint32_t Count() const { return m_count; }
    std::size_t BufferSize() const { return m_buffer.size(); }

private:
    void Emit();
    void ResetHeader();

    RegionBatchCallback m_onBatch;
    std::vector<std::uint8_t> m_buffer;
    std::uint32_t m_capacity = 0;
    std::uint32_t m_count = 0;
    bool m_emitted = false;
    std::int32_t m_boundLeft = 0;
    std::int32_t m_boundTop = 0;
    std::int32_t m_boundRight = 0;
    std::int32_t m_boundBottom = 0;
};

// Scans the grid top row first and emits one rectangle per horizontal run of opaque pixels,
// one pixel high (runs are never merged across rows), then finishes the batcher.
void ScanKeyedRegion(const PixelGrid& grid, const RegionBatchCallback& onBatch);

}  // namespace mivora
