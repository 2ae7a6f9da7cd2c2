#include "server/net/update_server.h"
#include "server/core/ramp_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include <asio/post.hpp>

#include "posix/unique_fd.h"
#include "server/core/proxy_header.h"

namespace mivora {
namespace {

using asio::ip::tcp;

std::string DescribeEndpoint(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// Appends the decimal digits of `value`; hand-rolled because it runs several times per exchange.
template <typename Text>
void AppendNumber(Text& out, std::uint32_t value) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) out += digits[--n];
}

// A client's address and port as text, kept on the stack.
class PeerText {
public:
    explicit PeerText(const sockaddr_storage& peer) {
        if (peer.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
            const auto* b = reinterpret_cast<const std::uint8_t*>(&v4.sin_addr.s_addr);
            for (int i = 0; i < 4; ++i) {
                AppendNumber(*this, b[i]);
                *this += i < 3 ? '.' : ':';
            }
            AppendNumber(*this, ntohs(v4.sin_port));
        } else if (peer.ss_family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
            *this += '[';
            if (inet_ntop(AF_INET6, &v6.sin6_addr, m_text + m_length, sizeof m_text - m_length - 8) != nullptr) {
                m_length += std::char_traits<char>::length(m_text + m_length);
            }
            *this += ']';
            *this += ':';
            AppendNumber(*this, ntohs(v6.sin6_port));
        } else {
            *this += '?';
        }
    }
    PeerText& operator+=(char c) {
        if (m_length < sizeof m_text) m_text[m_length++] = c;
        return *this;
    }
    std::string_view View() const { return {m_text, m_length}; }

private:
    char m_text[64];
    std::size_t m_length = 0;
};

// The client's address as the rules see it: the one place it is taken from the connection, so that
// whatever vouches for another source (a trusted proxy) replaces it here alone. IPv4 in host order; 0
// for any other family.
std::uint32_t ClientAddressOf(const sockaddr_storage& peer) {
    if (peer.ss_family != AF_INET) return 0;
    return ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr);
}

// "register", "poll" or the unknown command byte in hex; `buffer` holds the latter.
std::string_view CommandName(std::uint8_t command, char (&buffer)[12]) {
    if (command == kCmdRegister) return "register";
    if (command == kCmdPoll) return "poll";
    std::snprintf(buffer, sizeof buffer, "cmd=0x%02x", command);
    return buffer;
}

// The identifier is left to the store, which draws it in the commit.
GrantRecord GrantFor(const Packet& request) {
    const RegisterRequest registration = ParseRegisterRequest(request);
    GrantRecord grant;
    grant.grantedAtUnixSeconds = static_cast<std::int64_t>(std::time(nullptr));
    grant.product = registration.productId;
    std::copy(std::begin(registration.clientVer), std::end(registration.clientVer), grant.clientVersion.begin());
    grant.osCode = registration.osCode;
    grant.volumeSerial = registration.volumeSerial;
    return grant;
}

// The source network a register is limited by (register_limit.h).
std::uint64_t NetworkOf(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        return NetworkOfIpv4(ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr));
    }
    if (peer.ss_family == AF_INET6) {
        std::uint8_t bytes[16];
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, sizeof bytes);
        return NetworkOfIpv6(bytes);
    }
    return 0;
}

// A PROXY header's source as an address the rest of the server reads like an accepted peer's.
sockaddr_storage SourceOf(const ProxyHeader& header) {
    sockaddr_storage source{};
    if (header.ipv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(source);
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, header.source, 16);
        v6.sin6_port = htons(header.sourcePort);
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(source);
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr.s_addr, header.source, 4);
        v4.sin_port = htons(header.sourcePort);
    }
    return source;
}

asio::ip::address AddressOf(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        return asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr));
    }
    asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, bytes.size());
    const asio::ip::address_v6 v6(bytes);
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return v6;
}

// What no launcher sends: its requests start with 0xA0.
bool StartsAsProxyHeader(const Packet& request) {
    return std::memcmp(request.data(), kProxySignature, sizeof kProxySignature) == 0;
}

constexpr std::string_view kUntrustedProxyHeader =
    "PROXY header from an address not in trusted_proxies, closed without reply";

std::string ErrorText(int error) { return asio::error_code(error, asio::system_category()).message(); }

}  // namespace

// A client that cannot be answered on the spot: either its request is not (all) there yet, and it waits
// on the server's list with an asio socket for the rest, or it registered, and it waits for its grant
// to be committed. Clients whose poll arrived with the connection never need one of these.
class UpdateServer::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(UpdateServer& server, UniqueFd client, std::string_view peer, std::uint64_t network,
               std::uint32_t clientAddress)
        : m_server(server),
          m_client(std::move(client)),
          m_peer(peer),
          m_network(network),
          m_clientAddress(clientAddress) {
        m_server.m_metrics.ConnectionOpened();
    }
    ~Connection() { m_server.m_metrics.ConnectionClosed(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // `received` bytes of the request are in; the rest is awaited until the deadline.
    void AwaitRest(const Packet& partial, std::size_t received, int family) {
        m_request = partial;
        m_received = received;
        asio::error_code error;
        m_socket.emplace(m_server.m_loop);
        m_socket->assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), m_client.get(), error);
        if (error) {
            m_socket.reset();
            m_server.LogExchange(m_peer, "-", "cannot wait for the request (" + error.message() + "), closed");
            return;  // m_client still owns the descriptor and closes it
        }
        m_client.release();  // the asio socket owns it now
        m_acceptedAt = Clock::now();
        m_place = m_server.m_awaitingRequest.insert(m_server.m_awaitingRequest.end(), shared_from_this());
        m_listed = true;
        ReadMore();
    }

    // A connection from a trusted proxy: the PROXY header comes first, then the request, both within the
    // request's deadline. The client's address in the header replaces the proxy's for everything after.
    void AwaitProxyHeader(int family) {
        m_proxyHead.resize(kMaxProxyHeader + kPacketSize);
        AwaitRest(Packet{}, 0, family);
    }

    // The reply waits for the commit: an identifier that reached a client is always on disk, so the
    // next start, even after a crash, counts on from above it. The wait is bounded, and so is the number
    // of registers waiting: a slow or vanished database must not hold descriptors that polls need.
    void AwaitGrant(const Packet& request, const HandledRequest& handled) {
        UpdateServer& server = m_server;
        if (server.m_grants.StoreAway()) {
            Refuse(RegisterRefusal::StoreAway, handled, "database away, closed without reply");
            return;
        }
        if (server.m_grantsOutstanding >= server.m_maxWaitingRegisters) {
            Refuse(RegisterRefusal::StoreBusy, handled,
                   "store busy (" + std::to_string(server.m_grantsOutstanding) +
                       " registers waiting), closed without reply");
            return;
        }
        // As a busy server's: no reply, so a launcher simply tries again at its next start.
        if (!server.m_registerLimit.Take(m_network, Clock::now())) {
            Refuse(RegisterRefusal::NetworkLimit, handled, "network's registers used up for now, closed without reply");
            return;
        }
        auto self = shared_from_this();
        const GrantRecord record = GrantFor(request);
        ++server.m_grantsOutstanding;
        m_acceptedAt = Clock::now();
        m_grantPlace = server.m_awaitingGrant.insert(server.m_awaitingGrant.end(), self);
        m_grantListed = true;
        server.m_metrics.RegistersWaiting(server.m_grantsOutstanding);
        server.m_grants.Submit(record, [self, handled, record](bool stored, std::uint32_t identifier) {
            UpdateServer& owner = self->m_server;
            --owner.m_grantsOutstanding;
            owner.m_metrics.RegistersWaiting(owner.m_grantsOutstanding);
            if (self->m_closed) return;  // closed as late or at stop, and logged then
            self->UnlistGrant();
            // Handed back unstored after the bound (the writer found it late, or the statement's own
            // timeout ended it): the same as when the sweep finds it first.
            if (!stored && Clock::now() - self->m_acceptedAt >= owner.m_grantDeadline) {
                self->DropRegister(
                    RegisterRefusal::StoreSlow,
                    "not stored within " + std::to_string(owner.m_grantDeadline.count()) + " ms, closed without reply");
                return;
            }
            // The reply is built only now, with the identifier the commit stored.
            HandledRequest done = handled;
            done.identifier = identifier;
            if (stored) {
                AnswerGrant(done, identifier, &owner.m_keys);
                owner.SendReply(self->Descriptor(), self->m_peer, done);
                if (owner.m_figures != nullptr && done.outcome == Outcome::IdentifierGranted) {
                    owner.m_figures->NoteRegister(identifier, record.product, record.clientVersion, record.osCode);
                }
            } else {
                owner.m_metrics.CountExchange(kCmdRegister, ExchangeEnd::NotStored);
                owner.LogExchange(self->m_peer, "register", "not stored, closed without reply", &done);
            }
            self->Close();
        });
    }

    // Called by the server after it took the connection off its grant list: the register is closed
    // without reply, and its grant, whenever the writer hands it back, is ignored.
    void DropRegister(std::optional<RegisterRefusal> why, const std::string& reason) {
        m_grantListed = false;
        if (why) m_server.m_metrics.RegisterRefused(*why);
        m_server.m_metrics.CountExchange(kCmdRegister, ExchangeEnd::NotStored);
        m_server.LogExchange(m_peer, "register", reason);
        Close();
    }

    Clock::time_point AcceptedAt() const { return m_acceptedAt; }

    // Called by the server after it took the connection off its list: the pending read ends with
    // operation_aborted, and its handler logs `reason`.
    void Drop(std::string reason) {
        m_listed = false;
        m_dropReason = std::move(reason);
        Close();
    }

private:
    int Descriptor() { return m_socket ? m_socket->native_handle() : m_client.get(); }

    void Refuse(RegisterRefusal why, const HandledRequest& handled, const std::string& reason) {
        m_server.m_metrics.RegisterRefused(why);
        m_server.m_metrics.CountExchange(kCmdRegister, ExchangeEnd::NotStored);
        m_server.LogExchange(m_peer, "register", reason, &handled);  // no identifier was drawn
        Close();
    }

    void UnlistGrant() {
        if (m_grantListed) {
            m_grantListed = false;
            m_server.m_awaitingGrant.erase(m_grantPlace);
        }
    }

    void ReadMore() {
        auto self = shared_from_this();
        if (!m_proxyHead.empty()) {
            m_socket->async_read_some(
                asio::buffer(m_proxyHead.data() + m_headReceived, m_proxyHead.size() - m_headReceived),
                [self](const asio::error_code& error, std::size_t n) { self->OnRead(error, n); });
            return;
        }
        m_socket->async_read_some(asio::buffer(m_request.data() + m_received, m_request.size() - m_received),
                                  [self](const asio::error_code& error, std::size_t n) { self->OnRead(error, n); });
    }

    void OnRead(const asio::error_code& error, std::size_t n) {
        if (!m_dropReason.empty()) {
            m_server.LogExchange(m_peer, "-", m_dropReason + ", closed without reply");
            return;
        }
        (m_proxyHead.empty() ? m_received : m_headReceived) += n;
        if (error) {
            Unlist();
            if (error == asio::error::eof) {
                m_server.LogExchange(
                    m_peer, "-",
                    "short request (" + std::to_string(m_received) + " of 32 bytes), closed without reply");
            } else {
                m_server.LogExchange(m_peer, "-", "read failed (" + error.message() + "), closed");
            }
            Close();
            return;
        }
        if (!m_proxyHead.empty()) {
            OnProxyBytes();
            return;
        }
        if (m_received < m_request.size()) {
            ReadMore();
            return;
        }
        Answer();
    }

    void OnProxyBytes() {
        ProxyHeader header;
        switch (ParseProxyHeader(m_proxyHead.data(), m_headReceived, header)) {
            case ProxyState::Incomplete: ReadMore(); return;
            case ProxyState::NotProxy:
                // Taken as the proxy's own, every client behind it would count as the proxy's network.
                Unlist();
                m_server.LogExchange(m_peer, "-", "no PROXY header from a trusted proxy, closed without reply");
                Close();
                return;
            case ProxyState::Bad:
                Unlist();
                m_server.LogExchange(m_peer, "-", "PROXY header not taken (version, command or family), closed");
                Close();
                return;
            case ProxyState::Complete: break;
        }
        if (!header.local) {
            const sockaddr_storage source = SourceOf(header);
            m_peer = std::string(PeerText(source).View());
            m_network = NetworkOf(source);
            m_clientAddress = ClientAddressOf(source);
        }
        m_received = std::min(m_headReceived - header.length, m_request.size());
        std::memcpy(m_request.data(), m_proxyHead.data() + header.length, m_received);
        m_proxyHead.clear();
        m_proxyHead.shrink_to_fit();
        if (m_received < m_request.size()) {
            ReadMore();
            return;
        }
        Answer();
    }

    void Answer() {
        Unlist();
        if (StartsAsProxyHeader(m_request)) {
            m_server.LogExchange(m_peer, "-", kUntrustedProxyHeader);
            Close();
            return;
        }
        const HandledRequest handled =
            HandleRequest(m_request, m_server.m_releases, &m_server.m_keys, m_server.m_mirrorStates);
        if (handled.outcome == Outcome::GrantNeeded) {
            AwaitGrant(m_request, handled);
            return;
        }
        m_server.SendReply(Descriptor(), m_peer, handled);
        m_server.NotePoll(m_request, handled, m_clientAddress);
        Close();
    }

    void Unlist() {
        if (m_listed) {
            m_listed = false;
            m_server.m_awaitingRequest.erase(m_place);
        }
    }

    void Close() {
        m_closed = true;
        if (m_socket) {
            asio::error_code ignored;
            m_socket->close(ignored);
        }
        m_client.reset();
    }

    UpdateServer& m_server;
    UniqueFd m_client;                    // until the connection has to wait for its request
    std::optional<tcp::socket> m_socket;  // from then on
    std::string m_peer;
    std::uint64_t m_network;
    std::uint32_t m_clientAddress;
    Clock::time_point m_acceptedAt;
    Packet m_request{};
    std::size_t m_received = 0;
    // While the PROXY header of a trusted proxy's connection is awaited: what has arrived of it (and of
    // the request after it). Empty otherwise.
    std::vector<std::uint8_t> m_proxyHead;
    std::size_t m_headReceived = 0;
    std::list<std::shared_ptr<Connection>>::iterator m_place;
    bool m_listed = false;
    std::string m_dropReason;
    std::list<std::shared_ptr<Connection>>::iterator m_grantPlace;
    bool m_grantListed = false;
    bool m_closed = false;
};

UpdateServer::UpdateServer(asio::io_context& loop, ExchangeLog& log, GrantWriter& grants, ReleaseTable releases,
                           std::chrono::milliseconds requestDeadline, std::chrono::milliseconds grantDeadline,
                           std::size_t maxWaitingRegisters)
    : m_loop(loop),
      m_log(log),
      m_grants(grants),
      m_releases(std::move(releases)),
      m_requestDeadline(requestDeadline),
      m_acceptor(loop),
      m_sweepTimer(loop),
      m_acceptRetryTimer(loop),
      m_grantDeadline(grantDeadline),
      m_maxWaitingRegisters(maxWaitingRegisters) {
    m_offered.Add(m_releases);
    m_metrics.PublishReleases(m_releases);
}

UpdateServer::~UpdateServer() = default;

bool UpdateServer::Listen(const std::string& address, std::uint16_t port, std::string& error) {
    asio::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address, ec);
    if (ec) {
        error = "listen address \"" + address + "\" is not an IP address";
        return false;
    }
    const tcp::endpoint endpoint(ip, port);
    m_acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted server bind at once although the old one left connections in TIME_WAIT.
    if (!ec) m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) m_acceptor.bind(endpoint, ec);
    if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) m_acceptor.non_blocking(true, ec);
    if (ec) {
        error = "cannot listen on " + DescribeEndpoint(endpoint) + ": " + ec.message();
        return false;
    }
    return true;
}

tcp::endpoint UpdateServer::LocalEndpoint() const {
    asio::error_code ignored;
    return m_acceptor.local_endpoint(ignored);
}

void UpdateServer::Start() {
    WaitForClients();
    ScheduleSweep();
}

void UpdateServer::Replace(ReleaseTable releases, std::chrono::milliseconds requestDeadline) {
    m_releases = std::move(releases);
    m_requestDeadline = requestDeadline;
    m_offered.Add(m_releases);
    m_metrics.PublishReleases(m_releases);
}

void UpdateServer::ReplaceReleases(ReleaseTable releases) {
    m_releases = std::move(releases);
    m_offered.Add(m_releases);
    m_metrics.PublishReleases(m_releases);
}

void UpdateServer::HaltRamp(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step,
                            const std::string& reason) {
    if (mivora::HaltRamp(m_releases, product, upgradeVersion, step, reason)) m_metrics.PublishReleases(m_releases);
}

void UpdateServer::ResumeRamp(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step, std::int64_t at) {
    if (mivora::ResumeRamp(m_releases, product, upgradeVersion, step, at)) m_metrics.PublishReleases(m_releases);
}

void UpdateServer::ReplaceDeadline(std::chrono::milliseconds requestDeadline) { m_requestDeadline = requestDeadline; }

void UpdateServer::Stop() {
    if (m_stopping) return;
    m_stopping = true;
    asio::error_code ignored;
    m_acceptor.close(ignored);
    m_sweepTimer.cancel();
    m_acceptRetryTimer.cancel();
    if (m_figures != nullptr) m_figures->Stop();
    while (!m_awaitingRequest.empty()) {
        std::shared_ptr<Connection> connection = std::move(m_awaitingRequest.front());
        m_awaitingRequest.pop_front();
        connection->Drop("server stopping");
    }
    m_grants.Interrupt();
    while (!m_awaitingGrant.empty()) {
        std::shared_ptr<Connection> connection = std::move(m_awaitingGrant.front());
        m_awaitingGrant.pop_front();
        connection->DropRegister(std::nullopt, "server stopping, closed without reply");
    }
}

void UpdateServer::WaitForClients() {
    m_acceptor.async_wait(tcp::acceptor::wait_read, [this](const asio::error_code& error) {
        if (m_stopping) return;
        if (error) {
            m_log.Write("waiting for clients failed: " + error.message());
            RetryAcceptSoon();
            return;
        }
        AcceptBatches();
    });
}

void UpdateServer::RetryAcceptSoon() {
    m_acceptRetryTimer.expires_after(std::chrono::milliseconds(100));
    m_acceptRetryTimer.async_wait([this](const asio::error_code& error) {
        if (!error && !m_stopping) AcceptBatches();
    });
}

void UpdateServer::AcceptBatches() {
    if (m_stopping) return;
    const AcceptResult result = AcceptWaiting();
    if (result == AcceptResult::QueueEmpty) {
        WaitForClients();
        return;
    }
    if (result == AcceptResult::Failed) {
        // Waiting for readiness again would wake at once while the queue is full; give closing
        // connections a moment to free descriptors.
        RetryAcceptSoon();
        return;
    }
    // More are queued: take them after the handlers already waiting (grant replies, timers, signals),
    // so that a flood of connections cannot starve them.
    asio::post(m_loop, [this] { AcceptBatches(); });
}

UpdateServer::AcceptResult UpdateServer::AcceptWaiting() {
    // One wake-up, many accepts, but a bounded number at a time.
    for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        UniqueFd client(::accept4(m_acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return AcceptResult::QueueEmpty;
            if (error == EINTR || error == ECONNABORTED) continue;
            // Out of descriptors, typically: the queued clients stay queued until some connection closes,
            // and meanwhile their own deadline runs.
            const auto now = Clock::now();
            if (now - m_lastAcceptFailureLogged > std::chrono::seconds(1)) {
                m_lastAcceptFailureLogged = now;
                m_log.Write("accept failed: " + ErrorText(error));
            }
            return AcceptResult::Failed;
        }
        const PeerText peerText(peer);
        if (!m_trustedProxies.empty() &&
            std::find(m_trustedProxies.begin(), m_trustedProxies.end(), AddressOf(peer)) != m_trustedProxies.end()) {
            std::make_shared<Connection>(*this, std::move(client), peerText.View(), NetworkOf(peer),
                                         ClientAddressOf(peer))
                ->AwaitProxyHeader(peer.ss_family);
            continue;
        }
        // The launcher sends its request right after connecting, so it is usually here already, and the
        // exchange ends without the connection ever entering the event loop.
        const std::uint32_t clientAddress = ClientAddressOf(peer);
        Packet request{};
        const ssize_t n = ::recv(client.get(), request.data(), request.size(), 0);
        const int error = errno;
        if (n == static_cast<ssize_t>(request.size()) && StartsAsProxyHeader(request)) {
            LogExchange(peerText.View(), "-", kUntrustedProxyHeader);
        } else if (n == static_cast<ssize_t>(request.size())) {
            const HandledRequest handled = HandleRequest(request, m_releases, &m_keys, m_mirrorStates);
            if (handled.outcome == Outcome::GrantNeeded) {
                std::make_shared<Connection>(*this, std::move(client), peerText.View(), NetworkOf(peer), clientAddress)
                    ->AwaitGrant(request, handled);
            } else {
                SendReply(client.get(), peerText.View(), handled);
                NotePoll(request, handled, clientAddress);
            }
        } else if (n > 0 || (n < 0 && (error == EAGAIN || error == EWOULDBLOCK))) {
            std::make_shared<Connection>(*this, std::move(client), peerText.View(), NetworkOf(peer), clientAddress)
                ->AwaitRest(request, n > 0 ? static_cast<std::size_t>(n) : 0, peer.ss_family);
        } else if (n == 0) {
            LogExchange(peerText.View(), "-", "short request (0 of 32 bytes), closed without reply");
        } else {
            LogExchange(peerText.View(), "-", "read failed (" + ErrorText(error) + "), closed");
        }
    }
    return AcceptResult::MoreQueued;
}

void UpdateServer::SendReply(int fd, std::string_view peer, const HandledRequest& handled) {
    char commandBuffer[12];
    const std::string_view command = CommandName(handled.command, commandBuffer);
    m_metrics.CountExchange(handled.command, EndOf(handled.outcome));
    if (!handled.reply) {
        LogExchange(peer, command, "malformed request, closed without reply");
        return;
    }
    // 32 bytes always fit the empty send buffer of a new connection, so one non-blocking send either
    // delivers the whole reply or meets a connection the client has already reset.
    const ssize_t sent = ::send(fd, handled.reply->data(), handled.reply->size(), MSG_NOSIGNAL);
    const int error = errno;
    if (sent == static_cast<ssize_t>(handled.reply->size())) {
        LogExchange(peer, command, OutcomeName(handled.outcome), &handled);
    } else if (sent < 0) {
        LogExchange(peer, command,
                    std::string(OutcomeName(handled.outcome)) + ", reply not sent (" + ErrorText(error) + ")",
                    &handled);
    } else {
        LogExchange(peer, command, std::string(OutcomeName(handled.outcome)) + ", reply cut short", &handled);
    }
}

void UpdateServer::LogExchange(std::string_view peer, std::string_view command, std::string_view result,
                               const HandledRequest* handled) {
    m_line.clear();
    m_line += peer;
    m_line += ' ';
    m_line += command;
    m_line += ' ';
    m_line += result;
    if (handled != nullptr) {
        m_line += " product=";
        AppendNumber(m_line, handled->product);
        if (handled->identifier != 0) {
            m_line += " id=";
            AppendNumber(m_line, handled->identifier);
        }
    }
    m_log.Write(m_line);
}

void UpdateServer::NotePoll(const Packet& request, const HandledRequest& handled, std::uint32_t clientAddress) {
    // Every poll that was answered, whatever it was offered: installations outside a rollout count too. A
    // forged mark counts for nothing: anyone may make up a poll, only the installation can mark it.
    if (handled.command != kCmdPoll || !handled.reply) return;
    if (handled.standing == PollStanding::Forged) {
        m_metrics.PollForged();
        return;
    }
    const PollRequest poll = ParsePollRequest(request);
    // A failure that another mirror could mend is the mirror's, not the release's: counted for the
    // mirror, and not passed on as a report about the release.
    const bool againstMirror = ReportSetAgainstMirror(poll, m_mirrorStates);
    if (againstMirror && m_mirrorChecker != nullptr) {
        const std::uint32_t ip = poll.extras.mirrorIp;
        m_mirrorChecker->CountFailure(poll.productId,
                                      {static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
                                       static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)},
                                      poll.outcome.code);
    }
    if (m_figures == nullptr) return;
    const bool verified = handled.standing == PollStanding::Verified;
    m_figures->NotePoll(poll.uid, poll.productId, poll.clientVer, poll.upgradeVersion, verified);
    if (poll.outcome.code == 0 || againstMirror) return;
    const std::uint8_t code = CountedOutcomeCode(poll.outcome.code);
    m_figures->NoteOutcome(poll.productId, m_offered.CountedVersion(poll.productId, poll.outcome.upgradeVersion), code);
    // A vote on the release only from an installation it is offered to; one vote per installation, or per
    // network for polls without a mark.
    if (!handled.reportsOnOffer) return;
    VoteKey key;
    key.product = poll.productId;
    key.upgradeVersion = poll.outcome.upgradeVersion;
    key.verified = verified;
    key.voter = verified ? poll.uid : NetworkOf(clientAddress);
    m_figures->NoteVote(key, NetworkOf(clientAddress), code);
}

void UpdateServer::ScheduleSweep() {
    // A quarter of the deadline keeps a dropped client's lifetime within 125% of it.
    const auto period = std::clamp<std::chrono::milliseconds>(m_requestDeadline / 4, std::chrono::milliseconds(10),
                                                              std::chrono::milliseconds(250));
    m_sweepTimer.expires_after(period);
    m_sweepTimer.async_wait([this](const asio::error_code& error) {
        if (error || m_stopping) return;
        DropLateClients();
        DropLateRegisters();
        ScheduleSweep();
    });
}

void UpdateServer::DropLateClients() {
    const Clock::time_point cutoff = Clock::now() - m_requestDeadline;
    const std::string reason = "no whole request within " + std::to_string(m_requestDeadline.count()) + " ms";
    while (!m_awaitingRequest.empty() && m_awaitingRequest.front()->AcceptedAt() <= cutoff) {
        std::shared_ptr<Connection> connection = std::move(m_awaitingRequest.front());
        m_awaitingRequest.pop_front();
        m_metrics.DroppedByDeadline();
        connection->Drop(reason);
    }
}

void UpdateServer::DropLateRegisters() {
    const Clock::time_point cutoff = Clock::now() - m_grantDeadline;
    while (!m_awaitingGrant.empty() && m_awaitingGrant.front()->AcceptedAt() <= cutoff) {
        std::shared_ptr<Connection> connection = std::move(m_awaitingGrant.front());
        m_awaitingGrant.pop_front();
        connection->DropRegister(
            RegisterRefusal::StoreSlow,
            "not stored within " + std::to_string(m_grantDeadline.count()) + " ms, closed without reply");
    }
}

}  // namespace mivora
