/*
 * Scales the copied byte count by dividing twice, which avoids the 32-bit overflow that bytesDone
 * * 80 could hit.
 */
#include "update/download_progress.h"

namespace mivora {

std::uint32_t DownloadProgressShare(bool fileOpen, std::uint32_t bytesDone, std::uint32_t fileSize) {
    if (!fileOpen) return 0;
    const std::uint32_t divisor = fileSize / kDownloadProgressSpan;
    if (divisor == 0) return bytesDone >= fileSize ? kDownloadProgressSpan : 0;
    return bytesDone / divisor;
}

}  // namespace mivora
