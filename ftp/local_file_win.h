// The local side of a download: one file created (or emptied) for writing, with the reason of the
// first failure kept as the cause number that the error box shows.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace mivora {

class LocalFile {
public:
    LocalFile() = default;
    ~LocalFile();
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;

    // Creates `path`, emptying an existing file; no sharing while it is open.
    bool Create(const std::wstring& path);

    // Opens `path` to go on writing at its end, creating it when missing; `size` is its length
    // (a file of 4 GiB or more counts as 0xFFFFFFFF). No sharing while it is open.
    bool Append(const std::wstring& path, uint32_t& size);

    // Writes all `count` bytes; a short write counts as a full disk.
    bool Write(const uint8_t* data, uint32_t count);

    // Closes the file; TRUE when nothing was open.
    bool Close();

    // The cause (see transfer_plan.h) of the last failed call.
    int FailureCause() const { return m_failureCause; }

private:
    bool Fail(int cause);

    HANDLE m_file = INVALID_HANDLE_VALUE;
    int m_failureCause = 0;
};

}  // namespace mivora
