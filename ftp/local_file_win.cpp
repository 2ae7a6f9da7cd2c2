/*
 * Writes a download to disk through one unshared Win32 handle that Create or Append opens and
 * Close gives up. Failures pass through one helper that stores a cause number; success does not
 * reset it, so it means something only after a call has returned false.
 */
#include "ftp/local_file_win.h"

#include "ftp/transfer_plan.h"

namespace mivora {

LocalFile::~LocalFile() { Close(); }

bool LocalFile::Fail(int cause) {
    m_failureCause = cause;
    return false;
}

bool LocalFile::Create(const std::wstring& path) {
    Close();
    m_file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (m_file == INVALID_HANDLE_VALUE) {
        return Fail(FileErrorCauseFromWin32(GetLastError()));
    }
    return true;
}

bool LocalFile::Append(const std::wstring& path, uint32_t& size) {
    Close();
    size = 0;
    m_file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (m_file == INVALID_HANDLE_VALUE) {
        return Fail(FileErrorCauseFromWin32(GetLastError()));
    }
    DWORD high = 0;
    // 0xFFFFFFFF can also be the low half of a real size, so only the last error tells it from a
    // failure. It is cleared first because opening an existing file with OPEN_ALWAYS leaves
    // ERROR_ALREADY_EXISTS there.
    SetLastError(NO_ERROR);
    const DWORD low = GetFileSize(m_file, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
        return Fail(FileErrorCauseFromWin32(GetLastError()));
    }
    size = high != 0 ? 0xFFFFFFFFu : low;
    // The open leaves the file pointer at 0; without this move, writes would overwrite the start
    // of the existing content.
    SetLastError(NO_ERROR);
    if (SetFilePointer(m_file, 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
        return Fail(FileErrorCauseFromWin32(GetLastError()));
    }
    return true;
}

bool LocalFile::Write(const uint8_t* data, uint32_t count) {
    if (count == 0) {
        return true;
    }
    DWORD written = 0;
    if (!WriteFile(m_file, data, count, &written, nullptr)) {
        return Fail(FileErrorCauseFromWin32(GetLastError()));
    }
    if (written != count) {
        return Fail(kCauseDiskFull);
    }
    return true;
}

bool LocalFile::Close() {
    if (m_file == INVALID_HANDLE_VALUE) {
        return true;
    }
    HANDLE file = m_file;
    // Forgotten before the close, so a failed CloseHandle is not repeated on the same handle.
    m_file = INVALID_HANDLE_VALUE;
    if (!CloseHandle(file)) {
        return Fail(FileErrorCauseFromWin32(GetLastError()));
    }
    return true;
}

}  // namespace mivora
