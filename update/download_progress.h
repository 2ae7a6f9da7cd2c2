// The arithmetic of the download progress bar: while a file is copied the bar runs from 20 (nothing
// copied) to 100 (the file complete); with no file open it shows 20.
#pragma once

#include <cstdint>

namespace mivora {

constexpr int kDownloadProgressBase = 20;
constexpr std::uint32_t kDownloadProgressSpan = 80;

// The share of the span the current file has reached: done / (size / 80), both unsigned integer
// divisions. A file under 80 bytes has no such divisor: it counts 0 until complete, then 80.
std::uint32_t DownloadProgressShare(bool fileOpen, std::uint32_t bytesDone, std::uint32_t fileSize);

}  // namespace mivora
