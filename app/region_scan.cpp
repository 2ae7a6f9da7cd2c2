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

void PutInt32(std::uint8_t* at, std::int32_t value) {
  PutUint32(at, static_cast<std::uint32_t>(value));
}

}  // namespace

RegionBatcher::RegionBatcher(RegionBatchCallback onBatch)
    : onBatch_(std::move(onBatch)),
      buffer_(kHeaderSize + kRectSize * kCapacityStep),
      capacity_(kCapacityStep) {
  ResetHeader();
}

void RegionBatcher::ResetHeader() {
  count_ = 0;
  boundLeft_ = INT32_MAX;
  boundTop_ = INT32_MAX;
  boundRight_ = 0;
  boundBottom_ = 0;
}

void RegionBatcher::Add(std::int32_t left, std::int32_t top, std::int32_t right,
                        std::int32_t bottom) {
  if (count_ >= capacity_) {
    capacity_ += kCapacityStep;
    buffer_.resize(kHeaderSize + kRectSize * capacity_);
  }
  std::uint8_t* rect = buffer_.data() + kHeaderSize + kRectSize * count_;
  PutInt32(rect, left);
  PutInt32(rect + 4, top);
  PutInt32(rect + 8, right);
  PutInt32(rect + 12, bottom);
  ++count_;
  if (left < boundLeft_) boundLeft_ = left;
  if (top < boundTop_) boundTop_ = top;
  if (right > boundRight_) boundRight_ = right;
  if (bottom > boundBottom_) boundBottom_ = bottom;

  if (count_ >= kMaxBatch) {
    Emit();
  }
}

void RegionBatcher::Finish() {
  if (count_ > 0 || !emitted_) {
    Emit();
  }
}

void RegionBatcher::Emit() {
  std::uint8_t* header = buffer_.data();
  PutUint32(header, static_cast<std::uint32_t>(kHeaderSize));  // dwSize
  PutUint32(header + 4, kRegionTypeRectangles);
  PutUint32(header + 8, count_);  // nCount
  PutUint32(header + 12, 0);  // nRgnSize: GDI accepts 0 and works it out
  PutInt32(header + 16, boundLeft_);  // rcBound
  PutInt32(header + 20, boundTop_);
  PutInt32(header + 24, boundRight_);
  PutInt32(header + 28, boundBottom_);
  emitted_ = true;
  if (onBatch_) {
    onBatch_(buffer_.data(), buffer_.size(), count_);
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
