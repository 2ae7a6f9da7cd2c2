// Small file helpers the launcher's update path shares: a whole read of a small file, a delete that
// a read-only attribute does not stop, and a file's size and last-write time as the folder shows them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace mivora {

enum class SmallFileRead { Ok, Missing, TooLarge, Failed };

// Reads a small file whole into `contents` (left as it was unless Ok). maxBytes + 1 bytes are asked
// for, so that a longer file is noticed (TooLarge). Missing: no such file or folder on its path.
SmallFileRead ReadSmallFile(const std::wstring& path, std::size_t maxBytes, std::string& contents);

// Deletes a file, clearing its read-only attribute first when that alone stood in the way.
bool DeleteFileEvenIfReadOnly(const std::wstring& path);

// What tells one version of a file from another without reading it.
struct FileStamp {
    uint64_t size = 0;
    uint64_t lastWrite = 0;  // FILETIME, 100 ns since 1601-01-01
};

// The file's stamp as the folder shows it; false for a folder or no file. A path lookup, no open: the
// cheapest call that sees a file from outside, under Wine as on Windows.
bool ReadFileStamp(const std::wstring& path, FileStamp& stamp);

// A FILETIME as one number.
inline uint64_t FileTimeValue(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The size of an open file; false when Windows cannot tell it.
bool OpenFileSize(HANDLE file, uint64_t& size);

// Moves the open `file` to `newPath` on the same volume, replacing a file there, through the handle
// itself (which needs DELETE access): the file moved is the one this handle holds, whatever its old
// path leads to by then. Windows XP has no SetFileInformationByHandle, so this asks ntdll's
// NtSetInformationFile, as XP's own MoveFileEx does. False, with the system's error, otherwise.
bool RenameOpenFile(HANDLE file, const std::wstring& newPath);

}  // namespace mivora
