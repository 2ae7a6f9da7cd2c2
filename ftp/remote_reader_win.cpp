#include "ftp/remote_reader_win.h"

#include <algorithm>
#include <cstring>

namespace mivora {

namespace {

constexpr uint32_t kBlockSize = 64 * 1024;

}  // namespace

RemoteFileReader::RemoteFileReader(HINTERNET file, uint32_t listedSize, const std::atomic<bool>& aborted,
                                   std::atomic<uint32_t>& received, std::atomic<uint32_t>& lastActivityMs)
    : m_file(file),
      m_unfetched(listedSize),
      m_aborted(aborted),
      m_received(received),
      m_lastActivityMs(lastActivityMs) {}

bool RemoteFileReader::Fetch(uint8_t* out, uint32_t count, uint32_t* got) {
    DWORD received = 0;
    if (m_aborted || !InternetReadFile(m_file, out, count, &received) || received == 0) {
        return false;  // aborted, a read error or a dropped connection, or the end of the file
    }
    *got = received;
    m_received += received;
    m_lastActivityMs = GetTickCount();
    m_unfetched -= std::min<uint32_t>(received, m_unfetched);
    return true;
}

bool RemoteFileReader::Read(uint8_t* out, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        const uint32_t wanted = count - done;
        if (m_begin < m_end) {
            const uint32_t take = static_cast<uint32_t>(std::min<size_t>(wanted, m_end - m_begin));
            std::memcpy(out + done, m_staging.data() + m_begin, take);
            m_begin += take;
            done += take;
            continue;
        }
        uint32_t got = 0;
        if (wanted >= kBlockSize) {
            // Large steps gain nothing from staging: read straight into the caller's buffer.
            if (!Fetch(out + done, wanted, &got)) {
                return false;
            }
            done += got;
            continue;
        }
        // Wine often returns less than asked for, so a step may take several fetches; never ask
        // for more than the listed size still holds (but at least what this step needs).
        const uint32_t block = std::max(wanted, std::min(kBlockSize, m_unfetched));
        if (m_staging.size() < block) {
            m_staging.resize(block);
        }
        if (!Fetch(m_staging.data(), block, &got)) {
            return false;
        }
        m_begin = 0;
        m_end = got;
    }
    return !m_aborted;
}

}  // namespace mivora
