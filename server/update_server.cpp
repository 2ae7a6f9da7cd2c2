#include "server/update_server.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include <asio/write.hpp>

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

std::string DescribeCommand(std::uint8_t command) {
  if (command == kCmdRegister) return "register";
  if (command == kCmdPoll) return "poll";
  char text[16];
  std::snprintf(text, sizeof text, "cmd=0x%02x", command);
  return text;
}

}  // namespace

class UpdateServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(UpdateServer& server, tcp::socket socket, std::string peer)
      : server_(server), socket_(std::move(socket)), peer_(std::move(peer)), acceptedAt_(Clock::now()) {}

  void Begin() {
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
    asio::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void ReadMore() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(request_.data() + received_, request_.size() - received_),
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
    reply_ = *handled.reply;
    result_ = OutcomeName(handled.outcome);
    result_ += " product=" + std::to_string(handled.product);
    if (handled.identifier != 0) result_ += " id=" + std::to_string(handled.identifier);
    command_ = DescribeCommand(handled.command);
    // 32 bytes fit the send buffer of a fresh connection, so this nearly always finishes at once and
    // saves a trip through the event loop.
    asio::error_code error;
    const std::size_t sent = socket_.write_some(asio::buffer(reply_), error);
    if (!error && sent == reply_.size()) {
      Finish(error);
      return;
    }
    if (error && error != asio::error::would_block && error != asio::error::try_again) {
      Finish(error);
      return;
    }
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(reply_.data() + sent, reply_.size() - sent),
                      [self](const asio::error_code& e, std::size_t) { self->Finish(e); });
  }

  void Finish(const asio::error_code& error) {
    if (error) {
      Log(command_, result_ + ", reply not sent (" + error.message() + ")");
    } else {
      Log(command_, result_);
    }
    Close();
  }

  void Unlist() {
    if (listed_) {
      listed_ = false;
      server_.awaitingRequest_.erase(place_);
    }
  }

  void Close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

  void Log(const std::string& command, const std::string& result) {
    server_.log_.Write(peer_ + " " + command + " " + result);
  }

  UpdateServer& server_;
  tcp::socket socket_;
  std::string peer_;
  Clock::time_point acceptedAt_;
  Packet request_{};
  std::size_t received_ = 0;
  Packet reply_{};
  std::string command_;
  std::string result_;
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
      flushTimer_(loop) {}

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
    AcceptWaiting();
    WaitForClients();
  });
}

void UpdateServer::AcceptWaiting() {
  // Takes every connection the kernel has queued: one wake-up, many accepts.
  for (;;) {
    tcp::socket socket(loop_);
    tcp::endpoint peer;
    asio::error_code error;
    acceptor_.accept(socket, peer, error);
    if (error == asio::error::would_block || error == asio::error::try_again) return;
    if (error == asio::error::connection_aborted) continue;
    if (error) {
      // Out of descriptors, typically: the queued clients stay queued until some connection closes
      // (the next arrival wakes us again), and meanwhile their own deadline runs.
      const auto now = Clock::now();
      if (now - lastAcceptFailureLogged_ > std::chrono::seconds(1)) {
        lastAcceptFailureLogged_ = now;
        log_.Write("accept failed: " + error.message());
      }
      return;
    }
    std::make_shared<Connection>(*this, std::move(socket), DescribePeer(peer))->Begin();
  }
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
