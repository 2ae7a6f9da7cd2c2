/*
 * Serves one HTTP request per connection for the operator, on two threads. Accept turns a
 * connection into a Session, which reads until the request head is whole, checks its Host and
 * method, and then either calls the handler on the listener's thread or posts the work to the page
 * thread, whose response is posted back to be written. Handlers on the listener's thread keep the
 * counts of open sessions and page reads and the list of waiting sessions, so these need no lock.
 * Listen comes before Start, and Stop joins both threads.
 */
#include "server/net/admin_http.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include <asio/post.hpp>
#include <asio/write.hpp>

#include "server/core/host_port.h"

namespace mivora {
namespace {

using asio::ip::tcp;

constexpr std::chrono::seconds kRequestDeadline{5};
// A client of these pages sends its request as soon as it is connected; one that sends nothing holds
// a place that publish or the metrics scraper may need.
constexpr std::chrono::seconds kFirstByteDeadline{2};

const char* Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 421: return "Misdirected Request";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

}  // namespace

// Content-Length is the body's size in bytes, and "Connection: close" matches Respond, which
// closes after the one reply.
std::string FormatResponse(const HttpResponse& response) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
    out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    // The status page has no scripts and loads nothing: say so to the browser as well.
    out += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n";
    if (response.status == 405) out += "Allow: GET\r\n";
    out += "\r\n";
    out += response.body;
    return out;
}

// Lives as long as a handler holds it: each pending read, wait, write or page job keeps a
// shared_ptr to the session. The listener's m_waiting holds only a plain pointer, so a session
// must be off that list before it is destroyed; Close and the destructor both see to that through
// StopWaiting.
class AdminListener::Session : public std::enable_shared_from_this<Session> {
public:
    Session(AdminListener& listener, tcp::socket socket)
        : m_listener(listener),
          m_socket(std::move(socket)),
          m_deadline(listener.m_context),
          m_start(std::chrono::steady_clock::now()) {
        ++m_listener.m_sessions;
        m_place = m_listener.m_waiting.insert(m_listener.m_waiting.end(), this);
    }
    // The socket and the timer end with their owners; only the listener's counts are mended here.
    ~Session() {
        StopWaiting();
        // A session that went through Close has given its place back already; this covers one
        // whose handlers were dropped unrun, as when the context ends.
        if (!m_closed) --m_listener.m_sessions;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // session.
    void Begin() {
        WaitUntil(m_start + kFirstByteDeadline);
        ReadMore();
    }

    // Makes room for a newer connection, when this one has sent no whole request yet and nothing more of
    // it waits to be read (a request that has arrived, but whose read has not yet run, is kept).
    bool PushOut() {
        asio::error_code ec;
        // An error from available counts as nothing to read, so a broken connection is pushed out
        // too.
        if (m_socket.available(ec) > 0 && !ec) return false;
        Close();
        return true;
    }

private:
    void WaitUntil(std::chrono::steady_clock::time_point deadline) {
        auto self = shared_from_this();
        m_deadline.expires_at(deadline);  // cancels the earlier wait, whose handler then does nothing
        m_deadline.async_wait([self](const asio::error_code& error) {
            if (!error) self->Close();
        });
    }

    void StopWaiting() {
        // end() marks a session that is off the list, so a second call does nothing instead of
        // erasing an invalid iterator.
        if (m_place == m_listener.m_waiting.end()) return;
        m_listener.m_waiting.erase(m_place);
        m_place = m_listener.m_waiting.end();
    }

    void ReadMore() {
        auto self = shared_from_this();
        m_socket.async_read_some(asio::buffer(m_chunk), [self](const asio::error_code& error, std::size_t n) {
            if (error) {
                self->Close();
                return;
            }
            // Only the first bytes move the deadline, and both deadlines are measured from
            // m_start: bytes that arrive after 1.5 s leave 3.5 s for the rest, not another 5.
            if (self->m_received.empty() && n > 0) self->WaitUntil(self->m_start + kRequestDeadline);
            self->m_received.append(self->m_chunk.data(), n);
            self->OnReceived();
        });
    }

    void OnReceived() {
        RequestHead head;
        const HeadState state = ParseRequestHead(m_received, head);
        if (state != HeadState::Incomplete) StopWaiting();
        switch (state) {
            case HeadState::Incomplete: ReadMore(); return;
            case HeadState::Bad: {
                HttpResponse response;
                // A head refused with kMaxRequestHead bytes or more received is reported as too
                // large, a shorter one as malformed.
                response.status = m_received.size() >= kMaxRequestHead ? 431 : 400;
                response.body = std::string(Reason(response.status)) + "\n";
                Respond(response);
                return;
            }
            case HeadState::Complete: break;
        }
        if (!AdminHostAccepted(head.host, m_listener.m_listenHost)) {
            HttpResponse response;
            response.status = 421;
            response.body = "this listener answers only requests for its own address or a loopback one (Host)\n";
            Respond(response);
            return;
        }
        const bool post = head.method == "POST" && m_listener.m_post;
        if (head.method != "GET" && !post) {
            HttpResponse response;
            response.status = 405;
            response.body = "only GET\n";
            Respond(response);
            return;
        }
        // A GET whose path needs no database is answered here on the listener's thread, so its
        // handler must not block: the other connections wait meanwhile. Without a readsDatabase
        // test, all GETs go this way.
        if (!post && (!m_listener.m_readsDatabase || !m_listener.m_readsDatabase(head.path))) {
            Respond(Answer(m_listener.m_handler, head.path));
            return;
        }
        // The count includes the job being run: with 4 taken, a fifth is refused at once instead
        // of queueing.
        if (m_listener.m_pageReads >= kMaxPageReads) {
            HttpResponse response;
            response.status = 503;
            response.body = "busy: other pages are being read; try again in a moment\n";
            Respond(response);
            return;
        }
        ++m_listener.m_pageReads;
        auto self = shared_from_this();
        // The page thread runs only the handler, on its own copy of the head. The count and the
        // socket stay with the listener's thread, so the response is posted back there before
        // either is touched.
        asio::post(m_listener.m_pages, [self, post, head] {
            HttpResponse response =
                post
                    ? Answer([&](const std::string& path) { return self->m_listener.m_post(path, head.authorization); },
                             head.path)
                    : Answer(self->m_listener.m_handler, head.path);
            asio::post(self->m_listener.m_context, [self, response = std::move(response)] {
                // Runs even when the deadline has closed the session meanwhile, so the place is
                // given back; the write then fails on the closed socket.
                --self->m_listener.m_pageReads;
                self->Respond(response);
            });
        });
    }

    // Turns an exception from the handler into a 503, because one that escaped would leave run()
    // and end the thread for later requests. The assignment never happened then, so the response
    // still has its default plain-text type.
    static HttpResponse Answer(const Handler& handler, const std::string& path) {
        HttpResponse response;
        try {
            response = handler(path);
        } catch (const std::exception& e) {
            response.status = 503;
            response.body = std::string("cannot answer: ") + e.what() + "\n";
        }
        return response;
    }

    void Respond(const HttpResponse& response) {
        // Kept in the session rather than in a local, since async_write reads from the buffer
        // until it completes.
        m_reply = FormatResponse(response);
        auto self = shared_from_this();
        asio::async_write(m_socket, asio::buffer(m_reply), [self](const asio::error_code&, std::size_t) {
            asio::error_code ignored;
            self->m_socket.shutdown(tcp::socket::shutdown_send, ignored);
            self->Close();
        });
    }

    // Idempotent. The listener counts the connections held open, not the sessions whose handlers have
    // yet to run: a closed one makes room at once.
    void Close() {
        StopWaiting();
        asio::error_code ignored;
        m_deadline.cancel();
        m_socket.close(ignored);
        // The deadline, a failed read and a finished write can each call this for the same
        // session, but the count must drop only once.
        if (!m_closed) --m_listener.m_sessions;
        m_closed = true;
    }

    AdminListener& m_listener;
    tcp::socket m_socket;
    asio::steady_timer m_deadline;
    const std::chrono::steady_clock::time_point m_start;
    std::list<Session*>::iterator m_place;
    bool m_closed = false;
    std::array<char, 2048> m_chunk{};
    std::string m_received;
    std::string m_reply;
};

AdminListener::AdminListener(ExchangeLog& log, Handler handler, PathTest readsDatabase, Cancel cancelReads)
    : m_log(log),
      m_handler(std::move(handler)),
      m_readsDatabase(std::move(readsDatabase)),
      m_cancelReads(std::move(cancelReads)),
      m_acceptor(m_context),
      m_retry(m_context),
      m_pagesWork(asio::make_work_guard(m_pages)) {}

AdminListener::~AdminListener() { Stop(); }

bool AdminListener::Listen(const std::string& address, std::string& error) {
    std::string host;
    std::uint16_t port = 0;
    if (!SplitHostPort(address, host, port, error)) {
        error = "admin_listen: " + error;
        return false;
    }
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    m_listenHost = host;
    asio::error_code ec;
    // Each step runs only if those before it succeeded, so ec still holds the first failure for
    // the message.
    m_acceptor.open(endpoint.protocol(), ec);
    if (!ec) m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) m_acceptor.bind(endpoint, ec);
    if (!ec) m_acceptor.listen(64, ec);
    if (ec) {
        error = "cannot listen on admin address " + address + ": " + ec.message();
        return false;
    }
    return true;
}

asio::ip::tcp::endpoint AdminListener::LocalEndpoint() const {
    asio::error_code ignored;
    return m_acceptor.local_endpoint(ignored);
}

void AdminListener::Start() {
    // Must come before run(), which returns at once when nothing is pending. The page context has
    // no such first task and is kept running by m_pagesWork instead.
    Accept();
    m_thread = std::thread([this] {
        try {
            m_context.run();
        } catch (const std::exception& e) {
            m_log.WriteNow(std::string("admin listener stopped: ") + e.what());
        }
    });
    m_pageThread = std::thread([this] {
        try {
            m_pages.run();
        } catch (const std::exception& e) {
            m_log.WriteNow(std::string("admin pages stopped: ") + e.what());
        }
    });
}

void AdminListener::Stop() {
    if (!m_thread.joinable()) return;
    // Closing the acceptor and dropping the sessions' handlers lets run() return.
    asio::post(m_context, [this] {
        asio::error_code ignored;
        m_acceptor.close(ignored);
    });
    m_context.stop();
    // Joined first: once the listener's thread has ended, nothing can queue another page read
    // behind the one cancelled below.
    m_thread.join();
    // The page thread may be waiting on the database: the cancel ends that wait, and the reads queued
    // behind it are dropped with their sessions.
    if (m_cancelReads) m_cancelReads();
    m_pages.stop();
    if (m_pageThread.joinable()) m_pageThread.join();
}

void AdminListener::Accept() {
    m_acceptor.async_accept([this](const asio::error_code& error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !m_acceptor.is_open()) return;
        if (error) {
            // Out of descriptors, typically: try again in a moment rather than spin.
            m_retry.expires_after(std::chrono::milliseconds(100));
            m_retry.async_wait([this](const asio::error_code& waitError) {
                if (!waitError) Accept();
            });
            return;
        }
        // One push is enough: with 32 open, Close brings the count to 31 and the new session makes
        // it 32 again. The loop moves next forward before it calls PushOut, which erases the
        // element it stood on.
        bool room = m_sessions < kMaxSessions;
        // The longest waiting first; PushOut takes it off the list.
        for (auto next = m_waiting.begin(); !room && next != m_waiting.end();) room = (*next++)->PushOut();
        if (!room) {
            asio::error_code ignored;
            socket.close(ignored);
            Accept();
            return;
        }
        std::make_shared<Session>(*this, std::move(socket))->Begin();
        Accept();
    });
}

}  // namespace mivora
