// The 32-byte exchange with the update server: one TCP connection, one request, one receive.
//
// The socket calls block without time-outs of their own, so they run on a short-lived query thread
// and the worker waits for it at most 2000 ms. Each exchange hands its thread a block of its own
// (request, reply, host), shared by reference count: a thread that outlives its wait writes only
// into its own block, which it frees itself, and never into the reply a later exchange judges.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>

#include "update/launcher_core.h"

#include "platform/system_win.h"
#include "update/settings_text.h"

using namespace mivora;

namespace {

constexpr DWORD kExchangeWaitMs = 2000;
constexpr size_t kReceiveBufferSize = 1024;

struct QueryBlock {
    std::atomic<long> references{2};  // the exchange and its query thread
    Packet request{};
    Packet reply{};  // stays all zero unless a reply was received
    std::string host;
    uint16_t port = kUpdateServerPort;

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

unsigned __stdcall ServerQueryThread(void* param) {
    auto* block = static_cast<QueryBlock*>(param);
    uint8_t received[kReceiveBufferSize] = {};
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) {
        sockaddr_in peer;
        std::memset(&peer, 0, sizeof(peer));
        peer.sin_family = AF_INET;
        peer.sin_port = ::htons(block->port);
        if (ResolveIPv4(block->host, peer.sin_addr) &&
            ::connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0) {
            const int sent = ::send(s, reinterpret_cast<const char*>(block->request.data()),
                                    static_cast<int>(block->request.size()), 0);
            // One receive: whatever arrives later is never read.
            if (sent > 0 && ::recv(s, reinterpret_cast<char*>(received), sizeof(received), 0) > 0) {
                std::memcpy(block->reply.data(), received, block->reply.size());
            }
        }
        ::closesocket(s);
    }
    // Balances the WSAStartup the exchange made on this thread's behalf, so a thread that outlives
    // its exchange still has the socket library.
    ::WSACleanup();
    block->Release();
    return 0;
}

}  // namespace

Packet CLauncherCore::BuildRegisterRequest() const {
    DWORD serial = 0;
    // The volume that holds the current directory; an unreadable serial is sent as 0.
    if (!::GetVolumeInformationW(nullptr, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) serial = 0;
    return BuildRegisterPacket(m_byProductId, m_byClientVer, m_byOsCode, serial);
}

Packet CLauncherCore::BuildPollRequest() const {
    return BuildPollPacket(m_byProductId, m_byClientVer, m_byUid, m_nExampleVersion, m_nUpgradeVersion);
}

BOOL CLauncherCore::RegisterClient() { return RunExchange(BuildRegisterRequest()); }

BOOL CLauncherCore::PollUpdate() { return RunExchange(BuildPollRequest()); }

BOOL CLauncherCore::RunExchange(const Packet& request) {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return FALSE;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {  // the query thread's own reference
        ::WSACleanup();
        return FALSE;
    }
    auto* block = new QueryBlock;
    block->request = request;
    SplitHostPort(ServerHost(), block->host, block->port);

    Thread query;
    if (!query.Start(&ServerQueryThread, block)) {
        delete block;
        ::WSACleanup();
        ::WSACleanup();
        return FALSE;
    }
    // The stop event cuts the wait short when the window closes early.
    HANDLE waits[2] = {query.get(), m_stop.get()};
    const DWORD waited = ::WaitForMultipleObjects(2, waits, FALSE, kExchangeWaitMs);
    const bool ended = waited == WAIT_OBJECT_0;
    Packet reply{};
    if (ended) reply = block->reply;
    block->Release();
    ::WSACleanup();
    return ended && !StopRequested() ? ProcessReply(reply) : FALSE;
}

BOOL CLauncherCore::ProcessReply(const Packet& reply) {
    ReplyState state{};
    std::memcpy(state.uid, m_byUid, 4);
    state.exampleVersion = m_nExampleVersion;
    state.upgradeVersion = m_nUpgradeVersion;
    state.serverUpgradeVersion = m_nServerUpgradeVersion;
    std::memcpy(state.ftpIp, m_byFtpIp, 4);
    state.ftpPort = m_nFtpPort;
    state.updateMode = m_byUpdateMode;

    const ReplyResult result = mivora::ProcessReply(reply, state);

    std::memcpy(m_byUid, state.uid, 4);
    m_nExampleVersion = state.exampleVersion;
    m_nServerUpgradeVersion = state.serverUpgradeVersion;
    std::memcpy(m_byFtpIp, state.ftpIp, 4);
    m_nFtpPort = state.ftpPort;
    m_byUpdateMode = state.updateMode;
    if (result == ReplyResult::UidGranted) {
        WriteSetting(L"UID", FormatW(L"%ld", static_cast<long>(static_cast<int32_t>(BigEndian32(m_byUid)))));
    }
    return Succeeded(result) ? TRUE : FALSE;
}
