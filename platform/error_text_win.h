// What a Win32 or WinINet error number means, for the log, and a guard that keeps the caller's last
// error across calls made only to tell about it.
#pragma once

#include <windows.h>

#include <string>

namespace mivora {

// Keeps the caller's last error: a line written between a failed call and the caller's reading of
// its error must not change what the caller reads.
class KeepLastError {
public:
    KeepLastError() : m_error(::GetLastError()) {}
    ~KeepLastError() { ::SetLastError(m_error); }
    KeepLastError(const KeepLastError&) = delete;
    KeepLastError& operator=(const KeepLastError&) = delete;

private:
    DWORD m_error;
};

// "error 12015: The login request was denied." for a Win32 or WinINet error number (WinINet's
// texts, 12000 to 12999, come from wininet.dll); the number alone when Windows has no text for it.
std::string ErrorText(DWORD code);

}  // namespace mivora
