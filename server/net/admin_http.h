// The admin listener: a small HTTP/1.1 server for the operator (/metrics for Prometheus, the status
// page, /stats), on a thread and io_context of its own so that nothing it does, reading the database
// included, ever holds up an exchange.
//
// Deliberately minimal: GET only, one request per connection, a request head of at most 8 KiB, 5 s to
// send it, a response with Content-Length, then close. At most 32 connections at a time; more are
// closed at once. It listens on loopback unless the operator names another address.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "server/log/exchange_log.h"

namespace mivora {

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
};

struct RequestHead {
    std::string method;
    std::string path;  // the target without its query
};

enum class HeadState { Incomplete, Complete, Bad };

inline constexpr std::size_t kMaxRequestHead = 8192;

// Looks for a whole request head (request line and headers, up to the blank line) in what has arrived.
HeadState ParseRequestHead(std::string_view received, RequestHead& head);

// Status line, headers and, unless `withBody` is false, the body.
std::string FormatResponse(const HttpResponse& response);

class AdminListener {
public:
    // Called on the listener's thread with each GET request's path.
    using Handler = std::function<HttpResponse(const std::string& path)>;

    AdminListener(ExchangeLog& log, Handler handler);
    ~AdminListener();
    AdminListener(const AdminListener&) = delete;
    AdminListener& operator=(const AdminListener&) = delete;

    // `address` is host:port; false with `error` set when it is invalid or taken.
    bool Listen(const std::string& address, std::string& error);
    asio::ip::tcp::endpoint LocalEndpoint() const;
    void Start();
    // Closes the listener and its connections and ends the thread; safe to call twice.
    void Stop();

private:
    class Session;
    static constexpr int kMaxSessions = 32;

    void Accept();

    ExchangeLog& m_log;
    Handler m_handler;
    int m_sessions = 0;  // before the context, whose end ends the sessions that count themselves here
    asio::io_context m_context{1};
    asio::ip::tcp::acceptor m_acceptor;
    asio::steady_timer m_retry;
    std::thread m_thread;
};

}  // namespace mivora
