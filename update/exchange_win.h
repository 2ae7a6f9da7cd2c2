// The 32-byte exchange with the update server, apart from what the launcher makes of the reply.
#pragma once

#include <windows.h>

#include <string>

#include "wire/packet.h"

namespace mivora {

// The longest the worker waits for one exchange.
constexpr DWORD kExchangeWaitMs = 2000;

// Connects to `hostPort` ("host" or "host:port"; port 53000 unless given), sends `request` and takes
// one receive's first 32 bytes as `reply` (all zero when nothing came). Waits at most 2000 ms, and not
// at all once `stop` is set; false when the exchange did not end within that.
bool ExchangeWithServer(const std::wstring& hostPort, const Packet& request, HANDLE stop, Packet& reply);

}  // namespace mivora
