#include "server/update_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/post.hpp>

#include "server/unique_fd.h"

namespace mivora {
namespace {

using asio::ip::tcp;

std::string DescribePeer(const tcp::endpoint& peer) {
  char text[64];
  if (peer.address().is_v4()) {
    const auto b = peer.address().to_v4().to_bytes();
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], static_cast<unsigned>(peer.port()));
    return text;
  }
  std::snprintf(text, sizeof text, "]:%u", static_cast<unsigned>(peer.port()));
  return "[" + peer.address().to_string() + text;
}

// Appends the decimal digits of `value` (hand-rolled: this runs once per exchange).
void AppendNumber(std::string& out, unsigned value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

std::string DescribePeer(const sockaddr_storage& peer) {
  std::string text;
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v4.sin_addr.s_addr);
    text.reserve(24);
    for (int i = 0; i < 4; ++i) {
      AppendNumber(text, b[i]);
      text += i < 3 ? '.' : ':';
    }
    AppendNumber(text, ntohs(v4.sin_port));
    return text;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    char address[INET6_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET6, &v6.sin6_addr, address, sizeof address);
    text = "[" + std::string(address) + "]:";
    AppendNumber(text, ntohs(v6.sin6_port));
    return text;
  }
  return "?";
}

// Short enough for the small-string buffer: no allocation per exchange.
std::string DescribeCommand(std::uint8_t command) {
  if (command == kCmdRegister) return "register";
  if (command == kCmdPoll) return "poll";
  static const char kHex[] = "0123456789abcdef";
  return std::string("cmd=0x") + kHex[command >> 4] + kHex[command & 0x0F];
}

}  // namespace

// One client from accept to close. Most requests are already in the socket when it is accepted, and
// those are answered at once without the connection ever entering the event loop; only a client whose
// request is not (all) there yet gets an asio socket and waits, on the server's list, for the rest.
class UpdateServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(UpdateServer& server, UniqueFd client, std::string peer)
      : server_(server), client_(std::move(client)), peer_(std::move(peer)) {}

  // The whole request arrived with the connection.
  void Answer(const Packet& request) {
    request_ = request;
    received_ = request.size();
    Answer();
  }

  // `received` bytes of the request are in; the rest is awaited until the deadline.
  void AwaitRest(const Packet& partial, std::size_t received, int family) {
    request_ = partial;
    received_ = received;
    asio::error_code error;
    socket_.emplace(server_.loop_);
    socket_->assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), client_.Get(), error);
    if (error) {
      Log("-", "cannot wait for the request (" + error.message() + "), closed");
      return;  // client_ still owns the descriptor and closes it
    }
    client_.Release();  // the asio socket owns it now
    acceptedAt_ = Clock::now();
    place_ = server_.awaitingRequest_.insert(server_.awaitingRequest_.end(), shared_from_this());
    listed_ = true;
    ReadMore();
  }

  Clock::time_point AcceptedAt() const { return acceptedAt_; }

  // Called by the server after it took the connection off its list: the pending read ends with
  // operation_aborted, and its handler logs `reason`.
  void Drop(std::string reason) {
    listed_ = false;
    dropReason_ = std::move(reason);
    Close();
  }

  void Log(std::string_view command, std::string_view result) {
    std::string line;
    line.reserve(peer_.size() + command.size() + result.size() + 2);
    line += peer_;
    line += ' ';
    line += command;
    line += ' ';
    line += result;
    server_.log_.Write(line);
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
      Log("-", dropReason_ + ", closed without reply");
      return;
    }
    received_ += n;
    if (error) {
      Unlist();
      if (error == asio::error::eof) {
        Log("-", "short request (" + std::to_string(received_) + " of 32 bytes), closed without reply");
      } else {
        Log("-", "read failed (" + error.message() + "), closed");
      }
      Close();
      return;
    }
    if (received_ < request_.size()) {
      ReadMore();
      return;
    }
    Unlist();
    Answer();
  }

  void Answer() {
    HandledRequest handled = HandleRequest(request_, server_.releases_, server_.identifiers_);
    if (!handled.reply) {
      Log(DescribeCommand(handled.command), "malformed request, closed without reply");
      Close();
      return;
    }
    if (handled.outcome != Outcome::IdentifierGranted) {
      Send(handled);
      return;
    }
    const RegisterRequest registration = ParseRegisterRequest(request_);
    GrantRecord grant;
    grant.identifier = handled.identifier;
    grant.grantedAtUnixSeconds = static_cast<std::int64_t>(std::time(nullptr));
    grant.product = registration.productId;
    std::copy(std::begin(registration.clientVer), std::end(registration.clientVer), grant.clientVersion.begin());
    grant.osCode = registration.osCode;
    grant.volumeSerial = registration.volumeSerial;
    auto self = shared_from_this();
    // The reply waits for the commit: an identifier that reached a client is always on disk, so the
    // next start, even after a crash, counts on from above it.
    server_.grants_.Submit(grant, [self, handled](bool stored) {
      if (stored) {
        self->Send(handled);
      } else {
        self->Log("register", "identifier " + std::to_string(handled.identifier) + " not stored, closed without reply");
        self->Close();
      }
    });
  }

  void Send(const HandledRequest& handled) {
    std::string result = OutcomeName(handled.outcome);
    result += " product=";
    AppendNumber(result, handled.product);
    if (handled.identifier != 0) {
      result += " id=";
      AppendNumber(result, handled.identifier);
    }
    // 32 bytes always fit the empty send buffer of a new connection, so one non-blocking send either
    // delivers the whole reply or meets a connection the client has already reset.
    const ssize_t sent = ::send(Descriptor(), handled.reply->data(), handled.reply->size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(handled.reply->size())) {
      const int error = errno;
      result += sent < 0 ? ", reply not sent (" + asio::error_code(error, asio::system_category()).message() + ")"
                         : ", reply cut short";
    }
    Log(DescribeCommand(handled.command), result);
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
  UniqueFd client_;                  // until the connection has to wait for its request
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
      flushTimer_(loop),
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
    error = "cannot listen on " + DescribePeer(endpoint) + ": " + ec.message();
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
  ScheduleLogFlush();
}

void UpdateServer::Replace(ReleaseTable releases, std::chrono::milliseconds requestDeadline) {
  releases_ = std::move(releases);
  requestDeadline_ = requestDeadline;
}

void UpdateServer::Stop() {
  if (stopping_) return;
  stopping_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  sweepTimer_.cancel();
  flushTimer_.cancel();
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
      return;
    }
    AcceptBatches();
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
    acceptRetryTimer_.expires_after(std::chrono::milliseconds(100));
    acceptRetryTimer_.async_wait([this](const asio::error_code& error) {
      if (!error && !stopping_) AcceptBatches();
    });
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
        log_.Write("accept failed: " + asio::error_code(error, asio::system_category()).message());
      }
      return AcceptResult::Failed;
    }
    // The launcher sends its request right after connecting, so it is usually here already.
    Packet request{};
    const ssize_t n = ::recv(client.Get(), request.data(), request.size(), 0);
    const int error = errno;
    auto connection = std::make_shared<Connection>(*this, std::move(client), DescribePeer(peer));
    if (n == static_cast<ssize_t>(request.size())) {
      connection->Answer(request);
    } else if (n > 0 || (n < 0 && (error == EAGAIN || error == EWOULDBLOCK))) {
      connection->AwaitRest(request, n > 0 ? static_cast<std::size_t>(n) : 0, peer.ss_family);
    } else if (n == 0) {
      connection->Log("-", "short request (0 of 32 bytes), closed without reply");
    } else {
      connection->Log("-", "read failed (" + asio::error_code(error, asio::system_category()).message() + "), closed");
    }
  }
  return AcceptResult::MoreQueued;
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

void UpdateServer::ScheduleLogFlush() {
  flushTimer_.expires_after(std::chrono::milliseconds(200));
  flushTimer_.async_wait([this](const asio::error_code& error) {
    if (error || stopping_) return;
    log_.Flush();
    ScheduleLogFlush();
  });
}

}  // namespace mivora
