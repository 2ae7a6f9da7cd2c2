// One-connection-per-exchange load on loopback: each of N clients connects, sends its request,
// reads the reply, closes and starts over, for a fixed time. Optionally holds M idle connections
// (connected, sending nothing) through the run and reports how many were still open at the end.
//
// usage: load_client --port P --mode poll|register|http --clients N --seconds S
//                    [--threads T] [--idle M] [--timeout-ms T] [--path /index.html] [--latency-file F]
//                    [--installations N] [--outcomes on]
// --installations N: polls come from N installations in turn (identifiers 1 to N, upgrade versions 1 to
// 4), as they would to a server that records adoption figures; without it every poll is identifier 9.
// --outcomes on: every poll reports the outcome of an update attempt (bytes 16 to 18), codes 1 to 10 in
// turn about upgrade version 3, the one the benchmarks publish; code 10, which no launcher sends yet,
// about version 2, which they never publish. The worst case: a launcher reports after an attempt only.
// Prints one line of key=value pairs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { Poll, Register, Http };

struct Options {
    std::uint16_t port = 0;
    Mode mode = Mode::Poll;
    int clients = 1;
    double seconds = 10;
    int idle = 0;
    int threads = 1;
    int timeoutMs = 2000;
    std::string path = "/index.html";
    std::string latencyFile;  // every exchange's latency in microseconds, as native uint32 values
    std::uint32_t installations = 0;
    bool outcomes = false;
};

struct Slot {
    int fd = -1;
    bool connecting = false;
    Clock::time_point started;
    std::size_t got = 0;
    char reply[1024];
};

struct Totals {
    std::uint64_t exchanges = 0;
    std::uint64_t errors = 0;
    std::uint64_t timeouts = 0;
    std::vector<std::uint32_t> latencyUs;
};

// An owned descriptor; closes on scope exit.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--port")
            o.port = static_cast<std::uint16_t>(std::atoi(value));
        else if (key == "--clients")
            o.clients = std::atoi(value);
        else if (key == "--seconds")
            o.seconds = std::atof(value);
        else if (key == "--idle")
            o.idle = std::atoi(value);
        else if (key == "--threads")
            o.threads = std::atoi(value);
        else if (key == "--timeout-ms")
            o.timeoutMs = std::atoi(value);
        else if (key == "--path")
            o.path = value;
        else if (key == "--installations")
            o.installations = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        else if (key == "--outcomes")
            o.outcomes = std::string(value) == "on";
        else if (key == "--latency-file")
            o.latencyFile = value;
        else if (key == "--mode") {
            const std::string mode = value;
            if (mode == "poll")
                o.mode = Mode::Poll;
            else if (mode == "register")
                o.mode = Mode::Register;
            else if (mode == "http")
                o.mode = Mode::Http;
            else
                return false;
        } else {
            return false;
        }
    }
    return o.port != 0 && o.clients > 0 && o.seconds > 0 && o.threads > 0 && o.threads <= o.clients;
}

std::string BuildRequest(const Options& o) {
    if (o.mode == Mode::Http) return "GET " + o.path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string frame(32, '\0');
    frame[0] = static_cast<char>(0xA0);
    frame[1] = o.mode == Mode::Register ? 0x40 : 0x50;
    frame[2] = 28;
    frame[3] = 16;  // product
    frame[4] = 1;   // client version 1.0.0.1
    frame[7] = 1;
    if (o.mode == Mode::Poll) frame[11] = 9;  // identifier 9
    std::uint8_t sum = 0;
    for (int i = 1; i <= 30; ++i) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(frame[i]));
    frame[31] = static_cast<char>(sum);
    return frame;
}

// A reply counts only if it is what the launcher would accept.
bool ReplyIsGood(const Options& o, const Slot& s) {
    if (o.mode == Mode::Http) return s.got >= 12 && std::memcmp(s.reply + 8, " 200", 4) == 0;
    if (s.got < 32) return false;
    const auto* r = reinterpret_cast<const std::uint8_t*>(s.reply);
    std::uint8_t sum = 0;
    for (int i = 1; i <= 30; ++i) sum = static_cast<std::uint8_t>(sum + r[i]);
    if (r[0] != 0xA8 || r[2] != 28 || r[31] != sum) return false;
    if (o.mode == Mode::Register) return r[1] == 0x41 && r[3] != 0;
    return r[1] == 0x51 || r[1] == 0x61;
}

sockaddr_in ServerAddress(const Options& o) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(o.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

class LoadRun {
public:
    LoadRun(const Options& o, int clients)
        : m_o(o), m_poller(epoll_create1(EPOLL_CLOEXEC)), m_request(BuildRequest(o)), m_address(ServerAddress(o)) {
        m_slots.resize(static_cast<std::size_t>(clients));
    }

    void Run() {
        const Clock::time_point begin = Clock::now();
        const Clock::time_point end =
            begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_o.seconds));
        for (std::size_t i = 0; i < m_slots.size(); ++i) Begin(i);
        std::vector<epoll_event> events(1024);
        Clock::time_point nextTimeoutScan = begin + std::chrono::milliseconds(100);
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (now >= end) break;
            const int ready = epoll_wait(m_poller.get(), events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < ready; ++i) Step(events[i].data.u32);
            if (Clock::now() >= nextTimeoutScan) {
                DropTimedOut();
                nextTimeoutScan = Clock::now() + std::chrono::milliseconds(100);
            }
        }
        m_elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        for (Slot& s : m_slots) {
            if (s.fd >= 0) close(s.fd);
            s.fd = -1;
        }
    }

    Totals m_totals;
    double m_elapsed = 0;

private:
    void Begin(std::size_t index) {
        Slot& s = m_slots[index];
        s.got = 0;
        s.started = Clock::now();
        s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) {
            ++m_totals.errors;
            return;  // retried at the next timeout scan
        }
        const int r = connect(s.fd, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address);
        if (r != 0 && errno != EINPROGRESS) {
            Fail(index);
            return;
        }
        // Registered once, edge-triggered for both directions: no epoll_ctl per step, and the client
        // spends as little as it can per exchange, so that the servers are what is measured.
        s.connecting = true;
        epoll_event e{};
        e.events = EPOLLIN | EPOLLOUT | EPOLLET;
        e.data.u32 = static_cast<std::uint32_t>(index);
        epoll_ctl(m_poller.get(), EPOLL_CTL_ADD, s.fd, &e);
    }

    void Fail(std::size_t index) {
        ++m_totals.errors;
        Restart(index);
    }

    void Restart(std::size_t index) {
        Slot& s = m_slots[index];
        if (s.fd >= 0) close(s.fd);
        s.fd = -1;
        Begin(index);
    }

    // The next installation's identifier and upgrade version into the poll request.
    void NextInstallation() {
        m_installation = m_installation % m_o.installations + 1;
        const std::uint32_t id = m_installation;
        const std::uint16_t upgrade = static_cast<std::uint16_t>(id % 4 + 1);
        const std::uint8_t fields[6] = {static_cast<std::uint8_t>(id >> 24),     static_cast<std::uint8_t>(id >> 16),
                                        static_cast<std::uint8_t>(id >> 8),      static_cast<std::uint8_t>(id),
                                        static_cast<std::uint8_t>(upgrade >> 8), static_cast<std::uint8_t>(upgrade)};
        for (int i = 0; i < 4; ++i) m_request[8 + static_cast<std::size_t>(i)] = static_cast<char>(fields[i]);
        m_request[14] = static_cast<char>(fields[4]);
        m_request[15] = static_cast<char>(fields[5]);
        std::uint8_t sum = 0;
        for (int i = 1; i <= 30; ++i) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(m_request[i]));
        m_request[31] = static_cast<char>(sum);
    }

    // The next outcome report into the poll request.
    void NextOutcome() {
        m_outcome = static_cast<std::uint8_t>(m_outcome % 10 + 1);
        m_request[16] = static_cast<char>(m_outcome);
        m_request[17] = 0;
        m_request[18] = static_cast<char>(m_outcome == 10 ? 2 : 3);
        std::uint8_t sum = 0;
        for (int i = 1; i <= 30; ++i) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(m_request[i]));
        m_request[31] = static_cast<char>(sum);
    }

    void Step(std::uint32_t index) {
        Slot& s = m_slots[index];
        if (s.fd < 0) return;
        if (s.connecting) {
            if (m_o.installations > 0 && m_o.mode == Mode::Poll) NextInstallation();
            if (m_o.outcomes && m_o.mode == Mode::Poll) NextOutcome();
            // Writable after connect: the handshake is done (or failed, which the send reports).
            const ssize_t sent = send(s.fd, m_request.data(), m_request.size(), MSG_NOSIGNAL);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (sent != static_cast<ssize_t>(m_request.size())) return Fail(index);
            s.connecting = false;
        }
        for (;;) {
            const ssize_t n = recv(s.fd, s.reply + s.got, sizeof s.reply - s.got, 0);
            if (n > 0) {
                s.got += static_cast<std::size_t>(n);
                // Like the launcher: 32 bytes are the whole reply; an HTTP reply ends when the server closes.
                if (m_o.mode != Mode::Http && s.got >= 32) break;
                if (s.got == sizeof s.reply) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            break;  // end of stream or error
        }
        if (!ReplyIsGood(m_o, s)) return Fail(index);
        ++m_totals.exchanges;
        m_totals.latencyUs.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s.started).count()));
        Restart(index);
    }

    void DropTimedOut() {
        const Clock::time_point cutoff = Clock::now() - std::chrono::milliseconds(m_o.timeoutMs);
        for (std::size_t i = 0; i < m_slots.size(); ++i) {
            if (m_slots[i].fd < 0) {
                Begin(i);
            } else if (m_slots[i].started < cutoff) {
                ++m_totals.timeouts;
                Restart(i);
            }
        }
    }

    const Options& m_o;
    Descriptor m_poller;
    std::string m_request;
    std::uint32_t m_installation = 0;
    std::uint8_t m_outcome = 0;
    sockaddr_in m_address;
    std::vector<Slot> m_slots;
};

// Connects `count` clients that never send; keeps at most 256 handshakes in flight.
std::vector<int> OpenIdle(const Options& o, int count, std::uint64_t& failed) {
    std::vector<int> open;
    const sockaddr_in address = ServerAddress(o);
    Descriptor poller(epoll_create1(EPOLL_CLOEXEC));
    int inFlight = 0;
    int started = 0;
    epoll_event events[256];
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(60);
    while ((started < count || inFlight > 0) && Clock::now() < giveUp) {
        while (started < count && inFlight < 256) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ++started;
            if (fd < 0) {
                ++failed;
                continue;
            }
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
                close(fd);
                ++failed;
                continue;
            }
            epoll_event e{};
            e.events = EPOLLOUT;
            e.data.fd = fd;
            epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd, &e);
            ++inFlight;
        }
        const int ready = epoll_wait(poller.get(), events, 256, 100);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            epoll_ctl(poller.get(), EPOLL_CTL_DEL, fd, nullptr);
            --inFlight;
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                close(fd);
                ++failed;
            } else {
                open.push_back(fd);
            }
        }
    }
    failed += static_cast<std::uint64_t>(count) - open.size() - failed;
    return open;
}

// An idle connection still held by the server has nothing to read and no end of stream.
std::uint64_t CountStillOpen(const std::vector<int>& idle) {
    std::uint64_t held = 0;
    for (int fd : idle) {
        char byte;
        const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++held;
    }
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: load_client --port P --mode poll|register|http --clients N --seconds S "
                     "[--threads T] [--idle M] [--timeout-ms T] [--path /index.html] [--latency-file F] "
                     "[--installations N] [--outcomes on]\n");
        return 2;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    std::uint64_t idleFailed = 0;
    const std::vector<int> idle = OpenIdle(o, o.idle, idleFailed);

    // Each thread drives its share of the clients on its own epoll set.
    std::vector<std::unique_ptr<LoadRun>> runs;
    for (int t = 0; t < o.threads; ++t) {
        const int share = o.clients / o.threads + (t < o.clients % o.threads ? 1 : 0);
        runs.push_back(std::make_unique<LoadRun>(o, share));
        runs.back()->m_totals.latencyUs.reserve(1 << 20);
    }
    std::vector<std::thread> threads;
    threads.reserve(runs.size());
    for (auto& run : runs) threads.emplace_back([&run] { run->Run(); });
    for (std::thread& thread : threads) thread.join();

    const std::uint64_t idleHeld = CountStillOpen(idle);
    for (int fd : idle) close(fd);

    Totals all;
    double elapsed = 0;
    for (const auto& run : runs) {
        all.exchanges += run->m_totals.exchanges;
        all.errors += run->m_totals.errors;
        all.timeouts += run->m_totals.timeouts;
        all.latencyUs.insert(all.latencyUs.end(), run->m_totals.latencyUs.begin(), run->m_totals.latencyUs.end());
        elapsed = std::max(elapsed, run->m_elapsed);
    }
    std::vector<std::uint32_t>& lat = all.latencyUs;
    if (!o.latencyFile.empty()) {
        FILE* out = std::fopen(o.latencyFile.c_str(), "wb");
        if (out == nullptr || std::fwrite(lat.data(), sizeof lat[0], lat.size(), out) != lat.size()) {
            std::perror(o.latencyFile.c_str());
            return 1;
        }
        std::fclose(out);
    }
    auto percentile = [&lat](double p) -> double {
        if (lat.empty()) return 0;
        const std::size_t k = std::min(lat.size() - 1, static_cast<std::size_t>(p * static_cast<double>(lat.size())));
        std::nth_element(lat.begin(), lat.begin() + static_cast<std::ptrdiff_t>(k), lat.end());
        return lat[k] / 1000.0;
    };
    const double p50 = percentile(0.50);
    const double p99 = percentile(0.99);
    const double max = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end()) / 1000.0;
    std::printf(
        "clients=%d seconds=%.2f exchanges=%llu rate=%.0f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f errors=%llu "
        "timeouts=%llu idle_opened=%zu idle_failed=%llu idle_held=%llu\n",
        o.clients, elapsed, static_cast<unsigned long long>(all.exchanges),
        static_cast<double>(all.exchanges) / elapsed, p50, p99, max, static_cast<unsigned long long>(all.errors),
        static_cast<unsigned long long>(all.timeouts), idle.size(), static_cast<unsigned long long>(idleFailed),
        static_cast<unsigned long long>(idleHeld));
    return 0;
}
