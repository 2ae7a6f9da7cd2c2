// The least a server can do per exchange: accept, read 32 bytes, write 32 bytes, close. It checks
// nothing and stores nothing; its exchange rate is the ceiling that mivora-updated is measured against.
//
// usage: ceiling_server PORT   (0 = any free port; prints "listening on 127.0.0.1:PORT")

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Serves all connections from one thread around a level-triggered epoll set. main accepts a client
// and calls ReadAndAnswer at once, so only a client whose request has not fully arrived is added
// to the set. Partial requests are kept in a table indexed by descriptor number, which ties the
// table's size to the descriptor limit.
constexpr std::size_t kFrame = 32;

// Between calls got stays below kFrame, because a full request is answered and its connection
// closed straight away.
struct Pending {
    std::uint8_t request[kFrame];
    std::size_t got = 0;
};

std::uint8_t ReplyFor(std::uint8_t command, std::uint8_t* reply) {
    for (std::size_t i = 0; i < kFrame; ++i) reply[i] = 0;
    reply[0] = 0xA8;
    reply[2] = 28;
    if (command == 0x40) {  // a grant of identifier 1, so that the load client's register check passes
        reply[1] = 0x41;
        reply[3] = 1;
        reply[7] = 1;
    } else {
        reply[1] = 0x61;
    }
    // The sum covers bytes 1 to 30 modulo 256, leaving out byte 0 and the checksum's own place.
    // For command 0x40 that is 0x41 + 28 + 1 + 1 = 95, for others 0x61 + 28 = 125.
    std::uint8_t sum = 0;
    for (std::size_t i = 1; i <= 30; ++i) sum = static_cast<std::uint8_t>(sum + reply[i]);
    reply[31] = sum;
    return sum;
}

// true when the connection is finished (answered or failed) and must be closed.
bool ReadAndAnswer(int fd, Pending& pending) {
    for (;;) {
        // Asks only for what the frame still lacks, so the buffer cannot overrun: after 20 bytes
        // the next read takes at most 12.
        const ssize_t n = read(fd, pending.request + pending.got, kFrame - pending.got);
        if (n > 0) {
            pending.got += static_cast<std::size_t>(n);
            if (pending.got < kFrame) continue;
            std::uint8_t reply[kFrame];
            ReplyFor(pending.request[1], reply);
            (void)!write(fd, reply, kFrame);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        // An empty socket gives false, so the connection stays open with its partial request kept.
        // End of stream (n is 0) or a real error gives true, and the caller closes it.
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Without this, writing to a client that has already closed could kill the process; now write
    // just fails.
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // Each open connection takes a descriptor, so the soft limit is raised to the hard one.
        // This has to come before the table below is sized from it.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4096) != 0) {
        std::perror("ceiling_server: bind/listen");
        return 1;
    }
    socklen_t length = sizeof address;
    // Reads the address back because with port 0 the kernel picks the port at bind.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("listening on 127.0.0.1:%u\n", ntohs(address.sin_port));
    // Into a pipe or file stdout is block-buffered, so without the flush a reader waiting for the
    // port would not see it.
    std::fflush(stdout);

    const int poller = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    std::vector<Pending> pending(static_cast<std::size_t>(limit.rlim_cur > 0 ? limit.rlim_cur : 65536));
    epoll_event events[256];
    for (;;) {
        const int ready = epoll_wait(poller, events, 256, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return 1;
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                // One event can stand for many queued clients, so accept until the non-blocking
                // listener has none left.
                for (;;) {
                    const int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0) break;
                    // The descriptor is used as an index, so one beyond the table is closed
                    // unanswered.
                    if (static_cast<std::size_t>(client) >= pending.size()) {
                        close(client);
                        continue;
                    }
                    // The kernel reuses descriptor numbers, so the slot may still hold bytes from
                    // an earlier connection.
                    pending[client] = Pending{};
                    if (ReadAndAnswer(client, pending[client])) {
                        close(client);
                        continue;
                    }
                    epoll_event wait{};
                    wait.events = EPOLLIN;
                    wait.data.fd = client;
                    epoll_ctl(poller, EPOLL_CTL_ADD, client, &wait);
                }
                continue;
            }
            if (ReadAndAnswer(fd, pending[fd])) close(fd);  // closing also takes it out of the epoll set
        }
    }
}
