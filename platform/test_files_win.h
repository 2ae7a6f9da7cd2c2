// Whole-file reads and writes for the Windows tests of the package check and the download.
#pragma once

#include <windows.h>

#include <string>

namespace mivora {

// The file's bytes; empty, with *opened false, when it cannot be opened.
inline std::string ReadWholeFile(const std::wstring& path, bool* opened = nullptr) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (opened) *opened = file != INVALID_HANDLE_VALUE;
    std::string data;
    if (file == INVALID_HANDLE_VALUE) return data;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) data.append(buffer, got);
    CloseHandle(file);
    return data;
}

// Replaces the file with `data`; false when not all of it was written.
inline bool WriteWholeFile(const std::wstring& path, const std::string& data) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    const BOOL ok = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
    CloseHandle(file);
    return ok && put == data.size();
}

}  // namespace mivora
