#include "app/region_scan.h"

#include <climits>
#include <utility>

namespace mivora {
namespace {

constexpr std::uint32_t kRegionTypeRectangles = 1;  // RDH_RECTANGLES

void PutUint32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
}

void PutInt32(std::uint8_t* at, std::int32_t value) { PutUint32(at, static_cast<std::uint32_t>(value)); }

}  // namespace

RegionBatcher::RegionBatcher(RegionBatchCallback onBatch)
    : m_onBatch(std::move(onBatch)), m_buffer(kHeaderSize + kRectSize * kCapacityStep), m_capacity(kCapacityStep) {
    ResetHeader();
}

void RegionBatcher::ResetHeader() {
    m_count = 0;
    m_boundLeft = INT32_MAX;
    m_boundTop = INT32_MAX;
    m_boundRight = 0;
    m_boundBottom = 0;
}

void RegionBatcher::Add(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
    if (m_count >= m_capacity) {
        m_capacity += kCapacityStep;
        m_buffer.resize(kHeaderSize + kRectSize * m_capacity);
    }
    std::uint8_t* rect = m_buffer.data() + kHeaderSize + kRectSize * m_count;
    PutInt32(rect, left);
    PutInt32(rect + 4, top);
    PutInt32(rect + 8, right);
    PutInt32(rect + 12, bottom);
    ++m_count;
    if (left < m_boundLeft) m_boundLeft = left;
    if (top < m_boundTop) m_boundTop = top;
    if (right > m_boundRight) m_boundRight = right;
    if (bottom > m_boundBottom) m_boundBottom = bottom;

    if (m_count >= kMaxBatch) {
        Emit();
    }
}

void RegionBatcher::Finish() {
    if (m_count > 0 || !m_emitted) {
        Emit();
    }
}

void RegionBatcher::Emit() {
    std::uint8_t* header = m_buffer.data();
    PutUint32(header, static_cast<std::uint32_t>(kHeaderSize));  // dwSize
    PutUint32(header + 4, kRegionTypeRectangles);
    PutUint32(header + 8, m_count);      // nCount
    PutUint32(header + 12, 0);           // nRgnSize: GDI accepts 0 and works it out
    PutInt32(header + 16, m_boundLeft);  // rcBound
    PutInt32(header + 20, m_boundTop);
    PutInt32(header + 24, m_boundRight);
    PutInt32(header + 28, m_boundBottom);
    m_emitted = true;
    if (m_onBatch) {
        m_onBatch(m_buffer.data(), m_buffer.size(), m_count);
    }
    ResetHeader();
}

void ScanKeyedRegion(const PixelGrid& grid, const RegionBatchCallback& onBatch) {
    RegionBatcher batcher(onBatch);
    const std::size_t stride = (grid.stride + 3) & ~static_cast<std::size_t>(3);
    for (int y = 0; y < grid.height; ++y) {
        // Bottom-up storage: the image's top row is the last one in memory.
        const std::uint8_t* row = grid.bits + static_cast<std::size_t>(grid.height - 1 - y) * stride;
        int x = 0;
        while (x < grid.width) {
            const int runStart = x;
            while (x < grid.width) {
                const std::uint8_t* pixel = row + static_cast<std::size_t>(x) * 4;
                if (IsKeyColour(pixel[0], pixel[1], pixel[2])) {
                    break;
                }
                ++x;
            }
            if (x > runStart) {
                batcher.Add(runStart, y, x, y + 1);
            }
            ++x;  // step over the key pixel that ended the run
        }
    }
    batcher.Finish();
}

}  // namespace mivora
