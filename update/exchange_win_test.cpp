// The update-server exchange against scripted peers on 127.0.0.1: real sockets, real threads.
#include <winsock2.h>

#include "update/launcher_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_win.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A one-connection peer: accepts, reads the 32-byte request, then runs its script on the socket.
class ScriptedPeer {
public:
    using Script = std::function<void(SOCKET)>;

    // Binding to port 0 lets the system choose a free port, which getsockname then reports. The
    // socket already listens when the constructor returns, so a client may connect before the
    // thread reaches accept.
    explicit ScriptedPeer(Script script) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_listener, 4);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, script] {
            SOCKET s = accept(m_listener, nullptr, nullptr);
            if (s == INVALID_SOCKET) return;
            char request[32];
            int got = 0;
            // TCP may deliver the request in pieces. If the client closes early, m_received stays
            // short and a test's size check fails.
            while (got < 32) {
                const int n = recv(s, request + got, 32 - got, 0);
                if (n <= 0) break;
                got += n;
            }
            // Stored before the script runs, so the request is on record before an answer or a
            // close can end the client's wait.
            m_received.assign(request, request + got);
            script(s);
            closesocket(s);
            m_done = true;
        });
    }
    // The join waits for the script, its sleeps included, and must come before WSACleanup because
    // the thread still uses its socket.
    ~ScriptedPeer() {
        closesocket(m_listener);  // ends an accept that never came
        if (m_thread.joinable()) m_thread.join();
        WSACleanup();
    }

    uint16_t m_port = 0;
    std::vector<char> m_received;
    std::atomic<bool> m_done{false};

private:
    SOCKET m_listener = INVALID_SOCKET;
    std::thread m_thread;
};

void Send(SOCKET s, const void* data, size_t size) {
    send(s, static_cast<const char*>(data), static_cast<int>(size), 0);
}

class ExchangeTest : public ::testing::Test {
protected:
    ExchangeTest() {
        wchar_t base[MAX_PATH];
        ::GetTempPathW(MAX_PATH, base);
        // The process id keeps test programs running side by side out of each other's folder.
        // Deleting the ini file below drops settings an interrupted run may have left.
        m_folder = std::wstring(base) + L"mivora-exchange-" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(m_folder.c_str(), nullptr);
        m_core.SetAppFolder(m_folder);
        m_core.SetProduct(L"MIVORA");
        ::DeleteFileW(Ini().c_str());
    }
    ~ExchangeTest() override {
        ::DeleteFileW(Ini().c_str());
        ::RemoveDirectoryW(m_folder.c_str());
    }
    std::wstring Ini() const { return m_folder + L"\\MIVORA.ini"; }
    void PointAt(uint16_t port) {
        mivora::WriteProfileString(L"MIVORA", L"UPDATE_SERVER", L"127.0.0.1:" + std::to_wstring(port), Ini());
    }
    std::wstring Uid() const { return mivora::ReadProfileString(L"MIVORA", L"UID", L"", Ini()); }

    std::wstring m_folder;
    CLauncherCore m_core;
};

TEST_F(ExchangeTest, RegisterGrantAndRequestBytes) {
    ScriptedPeer peer([](SOCKET s) {
        const mivora::Packet reply = mivora::BuildUidReply(true, 12345);
        Send(s, reply.data(), reply.size());
    });
    PointAt(peer.m_port);
    EXPECT_TRUE(m_core.RegisterClient());
    EXPECT_EQ(Uid(), L"12345");
    ASSERT_EQ(peer.m_received.size(), 32u);
    // char may be signed, and 0xA0 would then read as -96 and never equal 160; hence the casts.
    EXPECT_EQ(static_cast<uint8_t>(peer.m_received[0]), 0xA0);
    EXPECT_EQ(static_cast<uint8_t>(peer.m_received[1]), 0x40);
    EXPECT_EQ(static_cast<uint8_t>(peer.m_received[3]), 16);
    EXPECT_EQ(static_cast<uint8_t>(peer.m_received[8]), 10);
}

// The outcome of the last attempt rides in the next poll's bytes 16 to 18, the mirror it used in 19 to
// 22, and only a poll the server answered (whatever it answered) clears them; one lost on the way
// leaves them for the next start.
TEST_F(ExchangeTest, RecordedOutcomeRidesTheNextPollUntilAnswered) {
    const uint8_t ftp[4] = {127, 0, 0, 1};
    struct Case {
        const char* what;
        ScriptedPeer::Script script;
        const wchar_t* wantRecord;
    };
    const Case cases[] = {
        {"acknowledged", [](SOCKET s) { Send(s, mivora::BuildAckReply().data(), 32); }, L"0"},
        {"an update offered", [&](SOCKET s) { Send(s, mivora::BuildUpdateReply(0x10, ftp, 21, 0, 9).data(), 32); },
         L"0"},
        {"nothing newer: still an answer",
         [&](SOCKET s) { Send(s, mivora::BuildUpdateReply(0, ftp, 21, 0, 5).data(), 32); }, L"0"},
        {"the server closed without a word", [](SOCKET) {}, L"7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer(c.script);
        PointAt(peer.m_port);
        // Each case writes the whole record again because an answered poll in the case before has
        // cleared it.
        mivora::WriteProfileString(L"MIVORA", L"UPGRADE_VERSION", L"5", Ini());
        mivora::WriteProfileString(L"MIVORA", L"UID", L"77", Ini());
        mivora::WriteProfileString(L"MIVORA", L"LAST_OUTCOME", L"7", Ini());
        mivora::WriteProfileString(L"MIVORA", L"LAST_OUTCOME_VERSION", L"264", Ini());
        mivora::WriteProfileString(L"MIVORA", L"LAST_OUTCOME_MIRROR", L"127.0.0.9", Ini());
        // A fresh core stands for a new start of the launcher: it learns of the record only
        // through ReadSettings.
        CLauncherCore core;
        core.SetAppFolder(m_folder);
        core.SetProduct(L"MIVORA");
        ASSERT_TRUE(core.ReadSettings());
        core.PollUpdate();
        ASSERT_EQ(peer.m_received.size(), 32u);
        const mivora::Packet sent = [&] {
            mivora::Packet p{};
            for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(peer.m_received[i]);
            return p;
        }();
        ASSERT_TRUE(mivora::IsValidRequest(sent));
        const mivora::PollRequest poll = mivora::ParsePollRequest(sent);
        EXPECT_EQ(poll.outcome.code, 7);
        // 264 is 1 * 256 + 8, so the check fails if either byte of the version is lost.
        EXPECT_EQ(poll.outcome.upgradeVersion, 264);
        EXPECT_EQ(poll.extras.mirrorIp, 0x7F000009u);
        EXPECT_EQ(poll.extras.flags, 0);  // a poll at the start of a run is not moving on
        EXPECT_EQ(mivora::ReadProfileString(L"MIVORA", L"LAST_OUTCOME", L"", Ini()), c.wantRecord);
        EXPECT_EQ(mivora::ReadProfileString(L"MIVORA", L"LAST_OUTCOME_MIRROR", L"", Ini()),
                  c.wantRecord == std::wstring(L"0") ? L"0" : L"127.0.0.9");
        EXPECT_EQ(core.BuildPollRequest()[mivora::kPollMirrorOffset + 3], c.wantRecord == std::wstring(L"0") ? 0 : 9);
        // The next poll of this run carries a report only when the last one was not delivered.
        EXPECT_EQ(mivora::BuildPollPacket(16, core.ClientVersion(), core.Uid(), 0, 5, core.PendingReport())[16],
                  c.wantRecord == std::wstring(L"0") ? 0 : 7);
    }
}

TEST_F(ExchangeTest, RepliesThatArriveOddly) {
    const mivora::Packet ack = mivora::BuildAckReply();
    struct Case {
        const char* what;
        ScriptedPeer::Script script;
        BOOL want;
    };
    const Case cases[] = {
        {"longer than 32 bytes: only the first 32 count",
         [&](SOCKET s) {
             // The 168 bytes of filler fit the exchange's 1024-byte receive buffer, yet only the
             // first 32 bytes are copied into the reply.
             std::vector<char> bytes(ack.begin(), ack.end());
             bytes.resize(200, 'x');
             Send(s, bytes.data(), bytes.size());
         },
         TRUE},
        {"10 bytes whose sum wraps to 0: the missing bytes count as 0",
         [](SOCKET s) {
             // The six bytes not named are zero. After the first byte, 0x61 + 0x1C + 0x83 is 97 +
             // 28 + 131 = 256, which is 0 in eight bits and so agrees with a checksum byte that
             // never arrived.
             const uint8_t bytes[10] = {0xA8, 0x61, 0x1C, 0x83};
             Send(s, bytes, sizeof(bytes));
         },
         TRUE},
        {"10 bytes of a reply: checksum byte reads 0", [&](SOCKET s) { Send(s, ack.data(), 10); }, FALSE},
        {"two pieces: only the first receive counts",
         [&](SOCKET s) {
             // The pause lets the first 16 bytes arrive alone. The query thread receives once, so
             // the reply is judged as those 16 bytes followed by 16 zeros.
             Send(s, ack.data(), 16);
             std::this_thread::sleep_for(300ms);
             Send(s, ack.data() + 16, 16);
         },
         FALSE},
        {"closed without an answer", [](SOCKET) {}, FALSE},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer(c.script);
        PointAt(peer.m_port);
        const auto start = Clock::now();
        EXPECT_EQ(m_core.PollUpdate(), c.want) << c.what;
        // The limit lies below the 2000 ms wait, so a pass shows that the exchange ended with its
        // query thread and not by time-out.
        EXPECT_LT(MsSince(start), 1900) << c.what << ": judged as soon as the query thread ended";
    }
}

TEST_F(ExchangeTest, SilentServerTimesOutAndItsLateAnswerDisturbsNothing) {
    // The first peer holds its answer (a grant) past the 2000 ms wait.
    ScriptedPeer late([](SOCKET s) {
        // The first exchange gives up at about 2000 ms and the second begins soon after. The grant
        // leaves at about 2600 ms, while the second still waits on a peer that holds its
        // connection for 1000 ms, until about 3000 ms.
        std::this_thread::sleep_for(2600ms);
        const mivora::Packet grant = mivora::BuildUidReply(true, 777);
        Send(s, grant.data(), grant.size());
        std::this_thread::sleep_for(200ms);
    });
    PointAt(late.m_port);
    const auto start = Clock::now();
    EXPECT_FALSE(m_core.RegisterClient());
    const long long waited = MsSince(start);
    // The lower bound leaves 100 ms for timer rounding; the upper one is loose enough for a busy
    // machine.
    EXPECT_GE(waited, 1900);
    EXPECT_LT(waited, 6000);

    // The second exchange is still waiting when the first one's grant arrives; its own server
    // closes without answering, so it must fail, whatever the late thread received.
    ScriptedPeer closes([](SOCKET) { std::this_thread::sleep_for(1000ms); });
    PointAt(closes.m_port);
    EXPECT_FALSE(m_core.RegisterClient());
    while (!late.m_done) std::this_thread::sleep_for(50ms);
    // m_done is set once the grant was sent and the socket closed; this pause gives the late query
    // thread time to finish before the checks.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Uid(), L"");
    EXPECT_EQ(m_core.Uid()[3], 0);
}

TEST_F(ExchangeTest, FailedConnectionAfterAGoodExchangeJudgesNothingOld) {
    ScriptedPeer good([](SOCKET s) {
        const mivora::Packet ack = mivora::BuildAckReply();
        Send(s, ack.data(), ack.size());
    });
    PointAt(good.m_port);
    ASSERT_TRUE(m_core.RegisterClient());

    // A port where nothing listens: the query thread ends without sending.
    SOCKET bound = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    // Bound but never listening, the port is taken and yet refuses connections. These socket calls
    // rely on the WSAStartup made by good, which is still in scope, so bound must be closed before
    // good is destroyed.
    bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length);
    PointAt(ntohs(address.sin_port));
    const auto start = Clock::now();
    // Each exchange starts from an all-zero reply, so the acknowledgement received just before
    // cannot be judged again.
    EXPECT_FALSE(m_core.PollUpdate());
    // The limit allows for the full 2000 ms wait, since Windows may retry a refused connection
    // before reporting it.
    EXPECT_LT(MsSince(start), 2500);
    closesocket(bound);
}

TEST_F(ExchangeTest, UnresolvableHostFails) {
    // The .invalid domain is reserved and never resolves. The query thread then ends without
    // connecting and the reply stays zero; a lookup slower than 2000 ms ends as a failure too.
    mivora::WriteProfileString(L"MIVORA", L"UPDATE_SERVER", L"no-such-host.invalid", Ini());
    EXPECT_FALSE(m_core.PollUpdate());
}

}  // namespace
