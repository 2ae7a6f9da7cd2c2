#include "server/update_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include <asio/post.hpp>

#include "server/unique_fd.h"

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
      if (inet_ntop(AF_INET6, &v6.sin6_addr, text_ + length_, sizeof text_ - length_ - 8) != nullptr) {
        length_ += std::char_traits<char>::length(text_ + length_);
      }
      *this += ']';
      *this += ':';
      AppendNumber(*this, ntohs(v6.sin6_port));
    } else {
      *this += '?';
    }
  }
  PeerText& operator+=(char c) {
    if (length_ < sizeof text_) text_[length_++] = c;
    return *this;
  }
  std::string_view View() const { return {text_, length_}; }

 private:
  char text_[64];
  std::size_t length_ = 0;
};

// "register", "poll" or the unknown command byte in hex; `buffer` holds the latter.
std::string_view CommandName(std::uint8_t command, char (&buffer)[12]) {
  if (command == kCmdRegister) return "register";
  if (command == kCmdPoll) return "poll";
  std::snprintf(buffer, sizeof buffer, "cmd=0x%02x", command);
  return buffer;
}

GrantRecord GrantFor(const Packet& request, std::uint32_t identifier) {
  const RegisterRequest registration = ParseRegisterRequest(request);
  GrantRecord grant;
  grant.identifier = identifier;
  grant.grantedAtUnixSeconds = static_cast<std::int64_t>(std::time(nullptr));
  grant.product = registration.productId;
  std::copy(std::begin(registration.clientVer), std::end(registration.clientVer), grant.clientVersion.begin());
  grant.osCode = registration.osCode;
  grant.volumeSerial = registration.volumeSerial;
  return grant;
}

std::string ErrorText(int error) { return asio::error_code(error, asio::system_category()).message(); }

}  // namespace

// A client that cannot be answered on the spot: either its request is not (all) there yet, and it waits
// on the server's list with an asio socket for the rest, or it registered, and it waits for its grant
// to be committed. Clients whose poll arrived with the connection never need one of these.
class UpdateServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(UpdateServer& server, UniqueFd client, std::string_view peer)
      : server_(server), client_(std::move(client)), peer_(peer) {}

  // `received` bytes of the request are in; the rest is awaited until the deadline.
  void AwaitRest(const Packet& partial, std::size_t received, int family) {
    request_ = partial;
    received_ = received;
    asio::error_code error;
    socket_.emplace(server_.loop_);
    socket_->assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), client_.Get(), error);
    if (error) {
      socket_.reset();
      server_.LogExchange(peer_, "-", "cannot wait for the request (" + error.message() + "), closed");
      return;  // client_ still owns the descriptor and closes it
    }
    client_.Release();  // the asio socket owns it now
    acceptedAt_ = Clock::now();
    place_ = server_.awaitingRequest_.insert(server_.awaitingRequest_.end(), shared_from_this());
    listed_ = true;
    ReadMore();
  }

  // The reply waits for the commit: an identifier that reached a client is always on disk, so the
  // next start, even after a crash, counts on from above it.
  void AwaitGrant(const Packet& request, const HandledRequest& handled) {
    auto self = shared_from_this();
    server_.grants_.Submit(GrantFor(request, handled.identifier), [self, handled](bool stored,
                                                                                  std::uint32_t identifier) {
      // Where the database draws the identifiers, the one stored is known only now.
      HandledRequest done = handled;
      done.identifier = identifier;
      if (stored) {
        done.reply = BuildUidReply(true, identifier);
        self->server_.SendReply(self->Descriptor(), self->peer_, done);
      } else {
        self->server_.LogExchange(self->peer_, "register", "not stored, closed without reply", &done);
      }
      self->Close();
    });
  }

  Clock::time_point AcceptedAt() const { return acceptedAt_; }

  // Called by the server after it took the connection off its list: the pending read ends with
  // operation_aborted, and its handler logs `reason`.
  void Drop(std::string reason) {
    listed_ = false;
    dropReason_ = std::move(reason);
    Close();
  }

 private:
  int Descriptor() { return socket_ ? socket_->native_handle() : client_.Get(); }

  void ReadMore() {
    auto self = shared_from_this();
    socket_->async_read_some(asio::buffer(request_.data() + received_, request_.size() - received_),
                             [self](const asio::error_code& error, std::size_t n) { self->OnRead(error, n); });
  }

  void OnRead(const asio::error_code& error, std::size_t n) {
    if (!dropReason_.empty()) {
      server_.LogExchange(peer_, "-", dropReason_ + ", closed without reply");
      return;
    }
    received_ += n;
    if (error) {
      Unlist();
      if (error == asio::error::eof) {
        server_.LogExchange(peer_, "-", "short request (" + std::to_string(received_) +
                                            " of 32 bytes), closed without reply");
      } else {
        server_.LogExchange(peer_, "-", "read failed (" + error.message() + "), closed");
      }
      Close();
      return;
    }
    if (received_ < request_.size()) {
      ReadMore();
      return;
    }
    Unlist();
    const HandledRequest handled = HandleRequest(request_, server_.releases_, server_.identifiers_);
    if (handled.outcome == Outcome::IdentifierGranted) {
      AwaitGrant(request_, handled);
      return;
    }
    server_.SendReply(Descriptor(), peer_, handled);
    Close();
  }

  void Unlist() {
    if (listed_) {
      listed_ = false;
      server_.awaitingRequest_.erase(place_);
    }
  }

  void Close() {
    if (socket_) {
      asio::error_code ignored;
      socket_->close(ignored);
    }
    client_.Reset();
  }

  UpdateServer& server_;
  UniqueFd client_;                    // until the connection has to wait for its request
  std::optional<tcp::socket> socket_;  // from then on
  std::string peer_;
  Clock::time_point acceptedAt_;
  Packet request_{};
  std::size_t received_ = 0;
  std::list<std::shared_ptr<Connection>>::iterator place_;
  bool listed_ = false;
  std::string dropReason_;
};

UpdateServer::UpdateServer(asio::io_context& loop, ExchangeLog& log, GrantWriter& grants,
                           IdentifierSource& identifiers, ReleaseTable releases,
                           std::chrono::milliseconds requestDeadline)
    : loop_(loop),
      log_(log),
      grants_(grants),
      identifiers_(identifiers),
      releases_(std::move(releases)),
      requestDeadline_(requestDeadline),
      acceptor_(loop),
      sweepTimer_(loop),
      acceptRetryTimer_(loop) {}

UpdateServer::~UpdateServer() = default;

bool UpdateServer::Listen(const std::string& address, std::uint16_t port, std::string& error) {
  asio::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) {
    error = "listen address \"" + address + "\" is not an IP address";
    return false;
  }
  const tcp::endpoint endpoint(ip, port);
  acceptor_.open(endpoint.protocol(), ec);
  // Lets a restarted server bind at once although the old one left connections in TIME_WAIT.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor_.non_blocking(true, ec);
  if (ec) {
    error = "cannot listen on " + DescribeEndpoint(endpoint) + ": " + ec.message();
    return false;
  }
  return true;
}

tcp::endpoint UpdateServer::LocalEndpoint() const {
  asio::error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

void UpdateServer::Start() {
  WaitForClients();
  ScheduleSweep();
}

void UpdateServer::Replace(ReleaseTable releases, std::chrono::milliseconds requestDeadline) {
  releases_ = std::move(releases);
  requestDeadline_ = requestDeadline;
}

void UpdateServer::ReplaceReleases(ReleaseTable releases) { releases_ = std::move(releases); }

void UpdateServer::ReplaceDeadline(std::chrono::milliseconds requestDeadline) { requestDeadline_ = requestDeadline; }

void UpdateServer::Stop() {
  if (stopping_) return;
  stopping_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  sweepTimer_.cancel();
  acceptRetryTimer_.cancel();
  while (!awaitingRequest_.empty()) {
    std::shared_ptr<Connection> connection = std::move(awaitingRequest_.front());
    awaitingRequest_.pop_front();
    connection->Drop("server stopping");
  }
}

void UpdateServer::WaitForClients() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](const asio::error_code& error) {
    if (stopping_) return;
    if (error) {
      log_.Write("waiting for clients failed: " + error.message());
      RetryAcceptSoon();
      return;
    }
    AcceptBatches();
  });
}

void UpdateServer::RetryAcceptSoon() {
  acceptRetryTimer_.expires_after(std::chrono::milliseconds(100));
  acceptRetryTimer_.async_wait([this](const asio::error_code& error) {
    if (!error && !stopping_) AcceptBatches();
  });
}

void UpdateServer::AcceptBatches() {
  if (stopping_) return;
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
  asio::post(loop_, [this] { AcceptBatches(); });
}

UpdateServer::AcceptResult UpdateServer::AcceptWaiting() {
  // One wake-up, many accepts, but a bounded number at a time.
  for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    UniqueFd client(::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client.Valid()) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return AcceptResult::QueueEmpty;
      if (error == EINTR || error == ECONNABORTED) continue;
      // Out of descriptors, typically: the queued clients stay queued until some connection closes,
      // and meanwhile their own deadline runs.
      const auto now = Clock::now();
      if (now - lastAcceptFailureLogged_ > std::chrono::seconds(1)) {
        lastAcceptFailureLogged_ = now;
        log_.Write("accept failed: " + ErrorText(error));
      }
      return AcceptResult::Failed;
    }
    // The launcher sends its request right after connecting, so it is usually here already, and the
    // exchange ends without the connection ever entering the event loop.
    const PeerText peerText(peer);
    Packet request{};
    const ssize_t n = ::recv(client.Get(), request.data(), request.size(), 0);
    const int error = errno;
    if (n == static_cast<ssize_t>(request.size())) {
      const HandledRequest handled = HandleRequest(request, releases_, identifiers_);
      if (handled.outcome == Outcome::IdentifierGranted) {
        std::make_shared<Connection>(*this, std::move(client), peerText.View())->AwaitGrant(request, handled);
      } else {
        SendReply(client.Get(), peerText.View(), handled);
      }
    } else if (n > 0 || (n < 0 && (error == EAGAIN || error == EWOULDBLOCK))) {
      std::make_shared<Connection>(*this, std::move(client), peerText.View())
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
    LogExchange(peer, command, std::string(OutcomeName(handled.outcome)) + ", reply not sent (" + ErrorText(error) + ")",
                &handled);
  } else {
    LogExchange(peer, command, std::string(OutcomeName(handled.outcome)) + ", reply cut short", &handled);
  }
}

void UpdateServer::LogExchange(std::string_view peer, std::string_view command, std::string_view result,
                               const HandledRequest* handled) {
  line_.clear();
  line_ += peer;
  line_ += ' ';
  line_ += command;
  line_ += ' ';
  line_ += result;
  if (handled != nullptr) {
    line_ += " product=";
    AppendNumber(line_, handled->product);
    if (handled->identifier != 0) {
      line_ += " id=";
      AppendNumber(line_, handled->identifier);
    }
  }
  log_.Write(line_);
}

void UpdateServer::ScheduleSweep() {
  // A quarter of the deadline keeps a dropped client's lifetime within 125% of it.
  const auto period = std::clamp<std::chrono::milliseconds>(requestDeadline_ / 4, std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(250));
  sweepTimer_.expires_after(period);
  sweepTimer_.async_wait([this](const asio::error_code& error) {
    if (error || stopping_) return;
    DropLateClients();
    ScheduleSweep();
  });
}

void UpdateServer::DropLateClients() {
  const Clock::time_point cutoff = Clock::now() - requestDeadline_;
  const std::string reason = "no whole request within " + std::to_string(requestDeadline_.count()) + " ms";
  while (!awaitingRequest_.empty() && awaitingRequest_.front()->AcceptedAt() <= cutoff) {
    std::shared_ptr<Connection> connection = std::move(awaitingRequest_.front());
    awaitingRequest_.pop_front();
    connection->Drop(reason);
  }
}

}  // namespace mivora
