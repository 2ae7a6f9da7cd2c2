// The 32-byte exchange with the update server: one TCP connection, one request, one receive.
//
// The socket calls block without time-outs of their own, so they run on a short-lived query thread
// and the worker waits for it at most 2000 ms. Each exchange hands its thread a block of its own
// (request, reply, host), shared by reference count: a thread that outlives its wait writes only
// into its own block, which it frees itself, and never into the reply a later exchange judges.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "update/exchange_win.h"

#include "platform/socket_win.h"
#include "platform/sync_win.h"
#include "platform/system_win.h"
#include "update/settings_text.h"

namespace mivora {
namespace {

constexpr size_t kReceiveBufferSize = 1024;

struct QueryBlock {
    std::atomic<long> references{2};  // the exchange and its query thread
    Packet request{};
    Packet reply{};  // stays all zero unless a reply was received
    std::string host;
    uint16_t port = kUpdateServerPort;
    // The query thread's own reference to the socket library, taken by the exchange on its behalf.
    WinsockStartup library;

    void Release() {
        if (--references == 0) delete this;
    }
};

// "host" or "host:port".
void SplitHostPort(const std::wstring& text, std::string& host, uint16_t& port) {
    const std::string narrow = WideToUtf8(text);
    const size_t colon = narrow.rfind(':');
    host = narrow;
    if (colon != std::string::npos && narrow.find(':') == colon) {
        const long value = std::strtol(narrow.c_str() + colon + 1, nullptr, 10);
        if (value > 0 && value <= 65535) {
            host = narrow.substr(0, colon);
            port = static_cast<uint16_t>(value);
        }
    }
}

bool ResolveIPv4(const std::string& host, in_addr& address) {
    address.s_addr = ::inet_addr(host.c_str());
    if (address.s_addr != INADDR_NONE) return true;
    const hostent* entry = ::gethostbyname(host.c_str());
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list || !entry->h_addr_list[0]) return false;
    std::memcpy(&address, entry->h_addr_list[0], sizeof(address));
    return true;
}

void QueryServer(QueryBlock& block) {
    uint8_t received[kReceiveBufferSize] = {};
    const UniqueSocket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!s) return;
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof(peer));
    peer.sin_family = AF_INET;
    peer.sin_port = ::htons(block.port);
    if (ResolveIPv4(block.host, peer.sin_addr) &&
        ::connect(s.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0) {
        const int sent = ::send(s.get(), reinterpret_cast<const char*>(block.request.data()),
                                static_cast<int>(block.request.size()), 0);
        // One receive: whatever arrives later is never read.
        if (sent > 0 && ::recv(s.get(), reinterpret_cast<char*>(received), sizeof(received), 0) > 0) {
            std::memcpy(block.reply.data(), received, block.reply.size());
        }
    }
}

unsigned __stdcall ServerQueryThread(void* param) {
    auto* block = static_cast<QueryBlock*>(param);
    {
        // Held by the thread itself and given back once its socket is closed, so a thread that
        // outlives its exchange still has the socket library.
        const WinsockStartup library = std::move(block->library);
        QueryServer(*block);
    }
    block->Release();
    return 0;
}

}  // namespace

bool ExchangeWithServer(const std::wstring& hostPort, const Packet& request, HANDLE stop, Packet& reply) {
    const WinsockStartup library = StartWinsock();
    if (!library) return false;
    WinsockStartup queryLibrary = StartWinsock();
    if (!queryLibrary) return false;
    auto* block = new QueryBlock;
    block->library = std::move(queryLibrary);
    block->request = request;
    SplitHostPort(hostPort, block->host, block->port);

    Thread query;
    if (!query.Start(&ServerQueryThread, block)) {
        delete block;
        return false;
    }
    // The stop event cuts the wait short when the window closes early.
    HANDLE waits[2] = {query.get(), stop};
    const DWORD waited = ::WaitForMultipleObjects(2, waits, FALSE, kExchangeWaitMs);
    const bool ended = waited == WAIT_OBJECT_0;
    if (ended) reply = block->reply;
    block->Release();
    return ended;
}

}  // namespace mivora
