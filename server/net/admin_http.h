// The admin listener: a small HTTP/1.1 server for the operator (/metrics for Prometheus, the status
// page, /stats), on a thread and io_context of its own so that nothing it does, reading the database
// included, ever holds up an exchange. The requests that read the database are answered on a second
// thread, one at a time, so that /metrics never waits behind a page or a database read; at most
// kMaxPageReads of them wait their turn, and more are answered 503 at once.
//
// Deliberately minimal: GET (and POST without a body where the server takes them), one request per connection, a
// request head of at most 8 KiB, 2 s to send its first byte and 5 s to send it all, a response with Content-Length,
// then close. At most 32 connections at a time: when all are taken, a new one pushes out the connection that has waited
// longest without sending its request (one whose bytes have arrived but are yet unread is passed over), so that idle
// connections (from the same 127.0.0.1 as the maker's publish) can never keep a request out; only when all 32 are being
// answered is the new one closed at once. A request is answered only when its Host names the listen address or a
// loopback one (a DNS-rebinding page is refused). It listens on loopback unless the operator names another address.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "server/core/admin_request.h"
#include "server/log/exchange_log.h"

namespace mivora {

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
};

// Status line, headers and, unless `withBody` is false, the body.
std::string FormatResponse(const HttpResponse& response);

class AdminListener {
public:
    // Called with each GET request's path: on the listener's thread, or on the page thread for a path
    // that `readsDatabase`.
    using Handler = std::function<HttpResponse(const std::string& path)>;
    using PathTest = std::function<bool(const std::string& path)>;
    // Called by Stop, from the stopping thread, to end a database read the page thread is waiting on.
    using Cancel = std::function<void()>;

    AdminListener(ExchangeLog& log, Handler handler, PathTest readsDatabase = nullptr, Cancel cancelReads = nullptr);
    ~AdminListener();
    AdminListener(const AdminListener&) = delete;
    AdminListener& operator=(const AdminListener&) = delete;

    // Called with each POST request's path and its Authorization header (empty when it has none).
    using PostHandler = std::function<HttpResponse(const std::string& path, const std::string& authorization)>;

    // POST requests (without a body) go to `post` on the page thread; without it they are refused with
    // 405. Before Start.
    void AcceptPosts(PostHandler post) { m_post = std::move(post); }

    // `address` is host:port; false with `error` set when it is invalid or taken.
    bool Listen(const std::string& address, std::string& error);
    asio::ip::tcp::endpoint LocalEndpoint() const;
    void Start();
    // Closes the listener and its connections, cancels a page's read and ends the threads; safe to call
    // twice.
    void Stop();

private:
    class Session;
    static constexpr int kMaxSessions = 32;
    static constexpr int kMaxPageReads = 4;

    void Accept();

    ExchangeLog& m_log;
    Handler m_handler;
    PathTest m_readsDatabase;
    PostHandler m_post;
    Cancel m_cancelReads;
    int m_sessions = 0;  // before the context, whose end ends the sessions that count themselves here
    // The sessions that have not yet sent a whole request head, the longest waiting first; on the
    // listener's thread only.
    std::list<Session*> m_waiting;
    std::string m_listenHost;
    int m_pageReads = 0;  // waiting or running on the page thread; counted on the listener's thread
    asio::io_context m_context{1};
    asio::ip::tcp::acceptor m_acceptor;
    asio::steady_timer m_retry;
    std::thread m_thread;
    // After the listener's context: its handlers hold sessions, whose sockets belong to that context.
    asio::io_context m_pages{1};
    asio::executor_work_guard<asio::io_context::executor_type> m_pagesWork;
    std::thread m_pageThread;
};

}  // namespace mivora
