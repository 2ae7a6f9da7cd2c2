// Ownership of WinINet handles (sessions, FTP connections, open remote files, find handles).
// A handle is closed exactly once, by whoever holds the InternetHandle; moving hands it on.
// reset() answers what InternetCloseHandle said, since closing an open FTP file reads the server's
// final reply.
#pragma once

#include <windows.h>
#include <wininet.h>

#include "platform/unique_owner_win.h"

namespace mivora {

struct InternetHandleTraits {
    using Type = HINTERNET;
    static HINTERNET Invalid() { return nullptr; }
    static bool Close(HINTERNET handle) { return ::InternetCloseHandle(handle) != FALSE; }
};
using InternetHandle = UniqueOwner<InternetHandleTraits>;

}  // namespace mivora
