// Reads an open remote file in copy steps of any size while asking WinINet for large blocks.
// Under Wine each InternetReadFile costs tens of microseconds whatever its size, so a 10 KB file
// copied in a hundred progress steps would otherwise pay that a hundred times.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace mivora {

class RemoteFileReader {
public:
    // `file` is an open FTP file handle expected to hold `listedSize` bytes; reads stop early
    // once `aborted` is set. Every read that brings bytes adds them to `received` and stamps
    // `lastActivityMs` (GetTickCount), for a watcher on another thread. None is owned.
    RemoteFileReader(HINTERNET file, uint32_t listedSize, const std::atomic<bool>& aborted,
                     std::atomic<uint32_t>& received, std::atomic<uint32_t>& lastActivityMs);

    // Fills `out` with exactly `count` bytes. False when the file ends first, a read fails, the
    // connection drops or the transfer is aborted; `out` then holds no meaningful data.
    bool Read(uint8_t* out, uint32_t count);

private:
    bool Fetch(uint8_t* out, uint32_t count, uint32_t* got);

    HINTERNET m_file;
    uint32_t m_unfetched;  // bytes of the listed size not yet asked from WinINet
    const std::atomic<bool>& m_aborted;
    std::atomic<uint32_t>& m_received;
    std::atomic<uint32_t>& m_lastActivityMs;
    std::vector<uint8_t> m_staging;
    size_t m_begin = 0;  // unread part of m_staging: [m_begin, m_end)
    size_t m_end = 0;
};

}  // namespace mivora
