// Owners of Winsock sockets and of references to the socket library itself.
#pragma once

#include <winsock2.h>

#include "platform/unique_owner_win.h"

namespace mivora {

// A socket from socket() or accept(); INVALID_SOCKET is the empty value, and closesocket, never
// CloseHandle, closes it.
struct SocketTraits {
    using Type = SOCKET;
    static SOCKET Invalid() { return INVALID_SOCKET; }
    static bool Close(SOCKET s) { return ::closesocket(s) == 0; }
};
using UniqueSocket = UniqueOwner<SocketTraits>;

// One reference to the socket library: WSAStartup took it and WSACleanup gives it back, and the
// library stays loaded until the last reference in the process is given back. A reference has no
// handle of its own, so the owner holds only whether it holds one.
struct WinsockTraits {
    using Type = bool;
    static bool Invalid() { return false; }
    static bool Close(bool) { return ::WSACleanup() == 0; }
};
using WinsockStartup = UniqueOwner<WinsockTraits>;

// A reference to version 2.2 of the socket library; empty when WSAStartup refused.
inline WinsockStartup StartWinsock() {
    WSADATA data;
    return WinsockStartup(::WSAStartup(MAKEWORD(2, 2), &data) == 0);
}

}  // namespace mivora
