// Ownership of WinINet handles (sessions, FTP connections, open remote files, find handles).
// A handle is closed exactly once, by whoever holds the InternetHandle; moving hands it on.
#pragma once

#include <windows.h>
#include <wininet.h>

namespace mivora {

class InternetHandle {
public:
    InternetHandle() = default;
    explicit InternetHandle(HINTERNET handle) : m_handle(handle) {}
    ~InternetHandle() { reset(); }

    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    InternetHandle(InternetHandle&& other) noexcept : m_handle(other.release()) {}
    InternetHandle& operator=(InternetHandle&& other) noexcept;

    HINTERNET get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

    // Gives the handle up without closing it.
    HINTERNET release();

    // Closes the held handle (if any) and takes `handle`. Returns what InternetCloseHandle said
    // (TRUE when nothing was held), since closing an open FTP file reads the server's final reply.
    BOOL reset(HINTERNET handle = nullptr);

private:
    HINTERNET m_handle = nullptr;
};

}  // namespace mivora
