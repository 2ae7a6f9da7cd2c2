/*
 * Drives CFtpClient against a running FTP server and checks results, files on disk and the
 * client's public state after success and failure alike. A typical test fills a RemoteFolder, logs
 * in through the fixture, downloads into a LocalFolder and compares bytes. File error texts are
 * collected in the fixture's m_messages, so a test can tell a local failure, which is shown, from
 * a remote one, which only makes the call return FALSE. A login has to come before a download, and
 * tests that may kill a session use a client of their own.
 */
#include "ftp/ftp_client.h"

#include "ftp/test_ftp_server_win.h"
#include "ftp/transfer_plan.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace mivora::test {
namespace {

using Clock = std::chrono::steady_clock;

// Generous: a login on loopback takes well under a second, even under Wine on a busy machine.
constexpr auto kLoginBound = std::chrono::seconds(30);

// Shared ground of the tests. The framework builds a new fixture for each test, so m_client starts
// without a login and m_messages starts empty.
class FtpClientTest : public ::testing::Test {
protected:
    FtpClientTest() {
        // Texts are collected instead of shown, so tests can count and compare them. Only m_client
        // gets this hook; a test that makes its own client has to set it again to collect its
        // messages.
        m_client.m_fnShowFileError = [this](const std::wstring& text) { m_messages.push_back(text); };
    }

    // A fatal failure here keeps the test body from running, so a missing server gives this one
    // clear message instead of a string of login errors.
    void SetUp() override {
        ASSERT_TRUE(FtpServer().known) << "no FTP server: run these tests through ctest (see ftp/CMakeLists.txt)";
    }

    // Takes the client as a parameter so that tests with a second client log in with the same
    // account and port as those using m_client.
    BOOL Connect(CFtpClient& c) { return c.Connect(kServer, kUser, kPassword, FtpServer().port); }

    // Checks the state every transfer must leave behind, whatever its result.
    void ExpectNoOpenFile() { EXPECT_EQ(m_client.m_pFile.load(), nullptr); }

    CFtpClient m_client;
    std::vector<std::wstring> m_messages;
};

// A port on 127.0.0.1 where nothing listens: bound, so no one else takes it, but not listening,
// so a connection attempt is refused at once.
class ClosedPort {
public:
    ClosedPort() {
        WSADATA data;
        // Winsock counts its startups, so the result is kept: the destructor may call WSACleanup
        // only to balance a startup that succeeded.
        m_started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The zeroed struct leaves the port at 0, which asks the system to pick a free one on
        // bind.
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        // The chosen port is known only after bind, so getsockname reads it back into the same
        // struct. If any step fails, m_port stays 0.
        if (m_socket != INVALID_SOCKET && bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    ~ClosedPort() {
        // The socket has to be closed before WSACleanup, which ends the use of Winsock that
        // closesocket depends on.
        if (m_socket != INVALID_SOCKET) {
            closesocket(m_socket);
        }
        if (m_started) {
            WSACleanup();
        }
    }
    // Returns the port in host byte order, or 0 when none could be reserved; callers check for 0
    // before using it.
    uint16_t Port() const { return m_port; }

private:
    bool m_started = false;
    SOCKET m_socket = INVALID_SOCKET;
    uint16_t m_port = 0;
};

// --- Connect ----------------------------------------------------------------------------------

TEST_F(FtpClientTest, ConnectLogsInOrFailsCleanly) {
    // One row per login attempt. When nothingListening is set, the attempt goes to the reserved
    // port instead of the server's, so the account no longer matters.
    struct Case {
        const char* label;
        const wchar_t* user;
        const wchar_t* password;
        bool nothingListening;
        BOOL expected;
    };
    const Case cases[] = {
        {"named account", kUser, kPassword, false, TRUE},
        {"anonymous by default", L"", L"", false, TRUE},
        {"anonymous by name", L"anonymous", L"", false, TRUE},
        {"wrong password", kUser, L"not-the-password", false, FALSE},
        {"unknown account", L"nobody", L"x", false, FALSE},
        {"nothing listening", kUser, kPassword, true, FALSE},
    };
    // Lives outside the loop so that the port stays taken until the last case has run.
    ClosedPort closedPort;
    ASSERT_NE(closedPort.Port(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new client per case: the empty names expected after a failure hold only for a client
        // that has never logged in, because an earlier login's names would remain.
        CFtpClient fresh;
        const uint16_t port = c.nothingListening ? closedPort.Port() : FtpServer().port;
        const auto start = Clock::now();
        EXPECT_EQ(fresh.Connect(kServer, c.user, c.password, port), c.expected);
        // Applies to failures too: a refused login or connection must be reported within the
        // bound, not hang.
        EXPECT_LT(Clock::now() - start, kLoginBound);
        if (c.expected) {
            EXPECT_NE(fresh.m_pConnection.load(), nullptr);
            EXPECT_EQ(fresh.m_strServer, kServer);
            EXPECT_EQ(fresh.m_strCurrentDir, L"/");
        } else {
            EXPECT_EQ(fresh.m_pConnection.load(), nullptr);
            EXPECT_EQ(fresh.m_strServer, L"");
            EXPECT_EQ(fresh.m_strCurrentDir, L"");
        }
    }
}

// The second attempt uses another spelling of the host, so m_strServer would show it if a failed
// login stored its arguments. The connection pointer, in contrast, must be null.
TEST_F(FtpClientTest, FailedConnectDropsTheOldConnectionButKeepsItsNames) {
    ASSERT_TRUE(Connect(m_client));
    EXPECT_FALSE(m_client.Connect(L"localhost", kUser, L"not-the-password", FtpServer().port));
    EXPECT_EQ(m_client.m_pConnection.load(), nullptr);
    EXPECT_EQ(m_client.m_strServer, kServer);
    EXPECT_EQ(m_client.m_strCurrentDir, L"/");
    LocalFolder local;
    // Without a connection a folder download is a failure, and the local folder is not created.
    // This differs from a missing remote folder on a live session, which counts as success with
    // nothing to copy.
    EXPECT_FALSE(m_client.DownloadDirectory(L"/", (local.Path() / L"Patch").wstring()));
    EXPECT_FALSE(m_client.DownloadFile(L"/anything", (local.Path() / L"anything").wstring()));
    EXPECT_FALSE(fs::exists(local.Path() / L"Patch"));
}

// Counts the server's "login NAME" and "disconnect NAME" lines for one account.
std::pair<int, int> SessionEvents(const std::wstring& user) {
    // Copies character by character, which is right only for plain ASCII account names.
    const std::string account(user.begin(), user.end());
    // The log is opened anew and read from its start on each call, so lines added since the last
    // call are counted as well.
    std::ifstream in(FtpServer().events);
    int logins = 0;
    int disconnects = 0;
    for (std::string line; std::getline(in, line);) {
        // The comparison gives 0 or 1, which is added to the count. The whole line has to match,
        // so an account whose name merely begins with this one is not counted.
        logins += line == "login " + account;
        disconnects += line == "disconnect " + account;
    }
    return {logins, disconnects};
}

// Waits (boundedly) until the server has seen `disconnects` sessions of the account end.
std::pair<int, int> WaitForDisconnects(const std::wstring& user, int disconnects) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    auto events = SessionEvents(user);
    // On a timeout the last counts are returned without an error; the caller's own expectations
    // then report the difference.
    while (events.second < disconnects && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        events = SessionEvents(user);
    }
    return events;
}

// Uses an account of its own, so that sessions of the other tests, which log in under other names,
// do not shift the counts.
TEST_F(FtpClientTest, SecondConnectClosesTheFirstSession) {
    // The log may already hold lines for this account, so later checks compare with this starting
    // point rather than with fixed numbers.
    const auto before = SessionEvents(kReconnectUser);
    {
        CFtpClient reconnecting;
        ASSERT_TRUE(reconnecting.Connect(kServer, kReconnectUser, kPassword, FtpServer().port));
        ASSERT_TRUE(reconnecting.Connect(kServer, kReconnectUser, kPassword, FtpServer().port));
        // The server notes the end of a session in its own time, so the count is polled. Exactly
        // one more disconnect is expected: two would mean that the new session had closed too.
        const auto during = WaitForDisconnects(kReconnectUser, before.second + 1);
        EXPECT_EQ(during.first, before.first + 2);
        EXPECT_EQ(during.second, before.second + 1) << "the first session should have ended";
        EXPECT_NE(reconnecting.m_pConnection.load(), nullptr);
    }
    // The inner scope has ended, so the client is destroyed by now and its remaining session must
    // bring the total to two.
    const auto after = WaitForDisconnects(kReconnectUser, before.second + 2);
    EXPECT_EQ(after.second, before.second + 2) << "the destructor should end the second session";
}

// --- DownloadDirectory ------------------------------------------------------------------------

TEST_F(FtpClientTest, NothingToCopyIsSuccessAndTouchesNothing) {
    RemoteFolder remote;
    fs::create_directory(remote.Path() / L"empty");
    const std::wstring folders[] = {remote.FtpPath() + L"/empty", remote.FtpPath() + L"/missing",
                                    remote.FtpPath() + L"/empty/"};
    ASSERT_TRUE(Connect(m_client));
    for (const auto& folder : folders) {
        SCOPED_TRACE(testing::Message() << "remote folder " << std::string(folder.begin(), folder.end()));
        LocalFolder local;
        // Marker values that no transfer here would produce. If the client reset its progress
        // before finding that there is nothing to copy, the checks below would see 0 or an empty
        // name.
        m_client.m_nBytesDone = 7;
        m_client.m_nFileSize = 9;
        m_client.m_strFileName = L"untouched";
        EXPECT_TRUE(m_client.DownloadDirectory(folder, (local.Path() / L"Patch").wstring()));
        EXPECT_FALSE(fs::exists(local.Path() / L"Patch"));
        EXPECT_EQ(m_client.m_nBytesDone.load(), 7u);
        EXPECT_EQ(m_client.m_nFileSize.load(), 9u);
        EXPECT_EQ(m_client.m_strFileName, L"untouched");
        ExpectNoOpenFile();
    }
    EXPECT_TRUE(m_messages.empty());
}

// The sizes include 0 and 1 byte, both sides of 100, and one file large enough to need many reads,
// so that errors at the edges of a read loop show up.
TEST_F(FtpClientTest, CopiesEveryFileWhateverItsSize) {
    RemoteFolder remote;
    std::map<std::wstring, std::string> expected;
    const std::pair<const wchar_t*, uint32_t> files[] = {
        {L"empty.dat", 0},     {L"one.dat", 1},      {L"small.txt", 50},      {L"ninety-nine.dat", 99},
        {L"hundred.dat", 100}, {L"steps.bin", 1050}, {L"Mivora.exe", 300000},
    };
    // Each file gets its own seed, 1 to 7, and its expected bytes are kept by name for the
    // comparison after the download.
    uint32_t seed = 1;
    for (const auto& [name, size] : files) {
        expected[name] = remote.AddFile(name, size, seed++);
    }
    LocalFolder local;
    const fs::path patch = local.Path() / L"Patch";
    // A trailing separator on either side must not change anything.
    const std::pair<std::wstring, std::wstring> spellings[] = {
        {remote.FtpPath(), patch.wstring()},
        {remote.FtpPath() + L"/", patch.wstring() + L"\\"},
    };
    ASSERT_TRUE(Connect(m_client));
    for (const auto& [remoteDir, localDir] : spellings) {
        // Clears the first pass's result, so the second spelling cannot pass on files that are
        // already there. The client has to create the folder itself each time.
        fs::remove_all(patch);
        EXPECT_TRUE(m_client.DownloadDirectory(remoteDir, localDir));
        ExpectNoOpenFile();
        for (const auto& [name, bytes] : expected) {
            EXPECT_EQ(ReadBytes(patch / name), bytes) << std::string(name.begin(), name.end());
        }
        // Counts the entries in the folder: exactly seven are expected, so anything extra left
        // beside the copied files fails the test.
        EXPECT_EQ(std::distance(fs::directory_iterator(patch), fs::directory_iterator()),
                  static_cast<std::ptrdiff_t>(expected.size()));
        // The counters describe the last file copied, in full.
        const auto last = expected.find(m_client.m_strFileName);
        ASSERT_NE(last, expected.end());
        EXPECT_EQ(m_client.m_nFileSize.load(), last->second.size());
        EXPECT_EQ(m_client.m_nBytesDone.load(), last->second.size());
    }
    EXPECT_TRUE(m_messages.empty());
}

// With a single file there is no doubt about which one is last, so name, size and byte count can
// be checked against fixed values.
TEST_F(FtpClientTest, CountersDescribeTheFileJustCopied) {
    RemoteFolder remote;
    const std::string bytes = remote.AddFile(L"steps.bin", 1050, 3);
    LocalFolder local;
    ASSERT_TRUE(Connect(m_client));
    EXPECT_TRUE(m_client.DownloadDirectory(remote.FtpPath(), local.Path().wstring()));
    EXPECT_EQ(m_client.m_strFileName, L"steps.bin");
    EXPECT_EQ(m_client.m_nFileSize.load(), 1050u);
    EXPECT_EQ(m_client.m_nBytesDone.load(), 1050u);
    ExpectNoOpenFile();
    EXPECT_EQ(ReadBytes(local.Path() / L"steps.bin"), bytes);
}

TEST_F(FtpClientTest, ReplacesLocalFilesAndLeavesOthersAlone) {
    RemoteFolder remote;
    const std::string fresh = remote.AddFile(L"Mivora.exe", 1050, 4);
    const std::string freshEmpty = remote.AddFile(L"empty.dat", 0, 5);
    LocalFolder local;
    local.AddFile(L"Mivora.exe", 300000, 6);  // longer than the new one: must be emptied first
    // An empty remote file must still replace a local one: 50 old bytes have to become 0, although
    // no data arrives to be written.
    local.AddFile(L"empty.dat", 50, 7);
    const std::string unrelated = local.AddFile(L"settings.ini", 20, 8);
    ASSERT_TRUE(Connect(m_client));
    EXPECT_TRUE(m_client.DownloadDirectory(remote.FtpPath(), local.Path().wstring()));
    EXPECT_EQ(ReadBytes(local.Path() / L"Mivora.exe"), fresh);
    EXPECT_EQ(ReadBytes(local.Path() / L"empty.dat"), freshEmpty);
    EXPECT_EQ(ReadBytes(local.Path() / L"settings.ini"), unrelated);
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(FtpClientTest, SkipsDotEntriesOfTheListing) {
    // The server lists "." and ".." in folders named dots-*, as many Unix servers do.
    RemoteFolder remote;
    fs::create_directory(remote.Path() / L"dots-listed");
    const std::string bytes = TestBytes(50, 9);
    WriteBytes(remote.Path() / L"dots-listed" / L"a.txt", bytes);
    LocalFolder local;
    ASSERT_TRUE(Connect(m_client));
    EXPECT_TRUE(m_client.DownloadDirectory(remote.FtpPath() + L"/dots-listed", local.Path().wstring()));
    EXPECT_EQ(ReadBytes(local.Path() / L"a.txt"), bytes);
    // Only a.txt may appear. Had a dot entry been taken for a file, the call would have failed or
    // left a second entry here.
    EXPECT_EQ(std::distance(fs::directory_iterator(local.Path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(m_messages.empty());
}

// Folders are not descended into. The entry is tried like a file and fails, and m_strFileName
// keeps its name, so it tells which entry the download was working on.
TEST_F(FtpClientTest, SubdirectoryEntryIsAFailedCopy) {
    RemoteFolder remote;
    fs::create_directory(remote.Path() / L"Sub");
    LocalFolder local;
    ASSERT_TRUE(Connect(m_client));
    EXPECT_FALSE(m_client.DownloadDirectory(remote.FtpPath(), local.Path().wstring()));
    EXPECT_EQ(m_client.m_strFileName, L"Sub");
    ExpectNoOpenFile();
    EXPECT_TRUE(m_messages.empty()) << "a remote failure shows nothing";
}

// How a raw-names-* folder of the test server (ftpserver.py --faults) holds a file that it lists
// under `name`: names such as "CON" cannot be created from Windows.
std::wstring RawListedName(const std::string& name) {
    static const char kHex[] = "0123456789abcdef";
    std::wstring encoded = L"hex~";
    // The byte has to be unsigned: 0xC3 as a signed char would be negative and index outside the
    // table. The high four bits come first, so "CON" becomes "hex~434f4e".
    for (unsigned char byte : name) {
        encoded += static_cast<wchar_t>(kHex[byte >> 4]);
        encoded += static_cast<wchar_t>(kHex[byte & 15]);
    }
    return encoded;
}

// The last name is given as UTF-8 bytes in separate string pieces, because a hex escape takes in
// every hex digit that follows: without the split, the "c" of "code" would become part of \xAF.
TEST_F(FtpClientTest, ListingWithANameThatIsNotPlainWritesNothing) {
    // Each name is listed beside good files; the whole listing is judged before the first copy.
    const char* const names[] = {"CON",
                                 "nul",
                                 "LPT1.txt",
                                 "Upgrader.exe.",
                                 "a<b",
                                 "a|b",
                                 "a?b",
                                 "a:b",
                                 "a\\b",
                                 "\xC3\x9C"
                                 "n\xC3\xAF"
                                 "code.txt"};
    ASSERT_TRUE(Connect(m_client));
    for (const char* name : names) {
        SCOPED_TRACE(name);
        RemoteFolder remote;
        const fs::path folder = remote.Path() / L"raw-names-listing";
        fs::create_directory(folder);
        // The good files sort on either side of most of the bad names. A client that judged names
        // one at a time could have copied a.txt before reaching the bad one.
        WriteBytes(folder / L"a.txt", TestBytes(100, 1));
        WriteBytes(folder / RawListedName(name), TestBytes(100, 2));
        WriteBytes(folder / L"z.txt", TestBytes(100, 3));
        LocalFolder local;
        m_messages.clear();
        EXPECT_FALSE(m_client.DownloadDirectory(remote.FtpPath() + L"/raw-names-listing", local.Path().wstring()));
        ExpectNoOpenFile();
        // Zero entries means that not even the good files, or a folder for unfinished ones, were
        // created.
        EXPECT_EQ(std::distance(fs::directory_iterator(local.Path()), fs::directory_iterator()), 0);
        EXPECT_TRUE(m_messages.empty()) << "a bad listing is a failed download, not a file error";
    }
}

TEST_F(FtpClientTest, LocalFileFailureShowsTheCauseAndTheWalkGoesOn) {
    struct Case {
        const char* label;
        bool missingParent;   // the local folder's parent does not exist either
        bool blockingFolder;  // a local folder has the remote file's name
        const wchar_t* message;
        size_t messageCount;
    };
    const Case cases[] = {
        // Both files fail alike: one box for the download, not one per file.
        {"missing local parent", true, false, L"All or part of the path is invalid.   ( 3 )", 1},
        {"folder in the file's place", false, true, L"The file could not be accessed.   ( 5 )", 1},
    };
    RemoteFolder remote;
    remote.AddFile(L"a.dat", 300000, 10);  // still being sent when its copy is given up
    const std::string second = remote.AddFile(L"b.dat", 50, 11);
    ASSERT_TRUE(Connect(m_client));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        m_messages.clear();
        LocalFolder local;
        // In the first case two levels are missing, "missing" and "Patch". The client may create
        // the last folder of a path but not its parent, so no local file can be opened.
        const fs::path target = c.missingParent ? local.Path() / L"missing" / L"Patch" : local.Path();
        if (c.blockingFolder) {
            // Blocks only a.dat. The download must return FALSE for that file and yet go on to
            // copy b.dat.
            fs::create_directory(local.Path() / L"a.dat");
        }
        EXPECT_FALSE(m_client.DownloadDirectory(remote.FtpPath(), target.wstring()));
        ExpectNoOpenFile();
        ASSERT_EQ(m_messages.size(), c.messageCount);
        for (const auto& message : m_messages) {
            EXPECT_EQ(message, c.message);
        }
        if (c.blockingFolder) {
            EXPECT_EQ(ReadBytes(local.Path() / L"b.dat"), second) << "the next file is still copied";
        } else {
            EXPECT_FALSE(fs::exists(local.Path() / L"missing"));
        }
    }
}

// In each case fewer bytes arrive than the listing promised. The file must not be padded to the
// listed size, nor put in place under its final name.
TEST_F(FtpClientTest, BrokenTransfersFailWithoutInventedBytes) {
    struct Case {
        const char* label;
        const wchar_t* name;  // the server misbehaves on these names (see ftpserver.py --faults)
        uint32_t actualSize;
        uint32_t listedSize;
    };
    const Case cases[] = {
        {"listed larger than it is", L"listed-larger-steps.bin", 1050, 1050 + kListedExtra},
        {"empty but listed with a size", L"listed-larger-empty.dat", 0, kListedExtra},
        {"connection reset mid-file", L"drop-Mivora.exe", 300000, 300000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RemoteFolder remote;
        const std::string bytes = remote.AddFile(c.name, c.actualSize, 12);
        LocalFolder local;
        CFtpClient fresh;  // a reset leaves the session dead
        // The fixture hooks only m_client, so this client needs the hook too, or the check for no
        // messages at the end would not cover it.
        fresh.m_fnShowFileError = [this](const std::wstring& text) { m_messages.push_back(text); };
        ASSERT_TRUE(Connect(fresh));
        EXPECT_FALSE(fresh.DownloadDirectory(remote.FtpPath(), local.Path().wstring()));
        EXPECT_EQ(fresh.m_pFile.load(), nullptr);
        // What came stays under the partial name only, for the next download to continue.
        EXPECT_FALSE(fs::exists(local.Path() / c.name));
        const std::string written = ReadBytes(PartialPathOf((local.Path() / c.name).wstring()));
        // The size is the one from the listing, while m_nBytesDone counts what really came. For
        // the first file that is at most 1050 of 1050 + kListedExtra.
        EXPECT_EQ(fresh.m_nFileSize.load(), c.listedSize);
        EXPECT_LT(written.size(), c.listedSize);
        // When written is longer than the real file, substr returns just the real bytes and the
        // comparison fails, so padding is caught as well as wrong content.
        EXPECT_EQ(written, bytes.substr(0, written.size())) << "only received bytes are written";
        EXPECT_EQ(fresh.m_nBytesDone.load(), written.size());
    }
    EXPECT_TRUE(m_messages.empty());
}

// A partial file shorter than the expected size is continued from its end; one as long or longer
// is dropped and the whole file is fetched. With 180000 bytes kept, 120000 are fetched; with
// 300010 kept, all 300000.
TEST_F(FtpClientTest, PartialFileIsContinuedWhenItCanBe) {
    struct Case {
        const char* label;
        uint32_t kept;      // bytes of the partial file left by an earlier download
        bool keptIsRight;   // they are the file's first bytes (else other bytes)
        bool sameAsServer;  // the file ends byte for byte the server's
    };
    constexpr uint32_t kSize = 300000;
    const Case cases[] = {
        {"none kept", 0, true, true},
        {"cut at 60 %", kSize * 6 / 10, true, true},
        {"one byte missing", kSize - 1, true, true},
        // Continued blindly: only the size and hash checked afterwards can tell, and do.
        {"kept bytes of another file", kSize / 2, false, false},
        {"as long as the file", kSize, false, true},
        {"longer than the file", kSize + 10, false, true},
    };
    RemoteFolder remote;
    const std::string bytes = remote.AddFile(L"resumed.bin", kSize, 14);
    ASSERT_TRUE(Connect(m_client));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LocalFolder local;
        const std::wstring target = (local.Path() / L"resumed.bin").wstring();
        // The partial file lives in a folder that does not exist yet, and an ofstream does not
        // create folders.
        fs::create_directories(fs::path(PartialFolderOf(target)));
        {
            std::string kept = c.keptIsRight ? bytes.substr(0, c.kept) : std::string(c.kept, 'x');
            // The stream is a temporary, so it is closed at the end of this statement and the
            // bytes are on disk before the download looks for them. With 0 bytes kept, the partial
            // file exists but is empty.
            std::ofstream(fs::path(PartialPathOf(target)), std::ios::binary) << kept;
        }
        // m_nBytesReceived keeps growing over the life of the client, so the bytes of one download
        // are the difference between two readings.
        const uint32_t receivedBefore = m_client.m_nBytesReceived;
        // DownloadFile is given no size, so the caller sets it here first. DownloadDirectory, in
        // contrast, fills it in from the listing.
        m_client.m_nFileSize = kSize;
        EXPECT_TRUE(m_client.DownloadFile(remote.FtpPath() + L"/resumed.bin", target));
        const std::string written = ReadBytes(target);
        EXPECT_EQ(written.size(), kSize);
        // In the "another file" case the size is right but the first half is still "x" bytes, and
        // the call returns TRUE all the same. Success here means complete in length, not correct
        // in content.
        EXPECT_EQ(written == bytes, c.sameAsServer);
        EXPECT_FALSE(fs::exists(fs::path(PartialPathOf(target)))) << "a whole file leaves no partial one";
        // Only the missing bytes are fetched.
        const uint32_t fetched = m_client.m_nBytesReceived - receivedBefore;
        EXPECT_EQ(fetched, c.kept < kSize ? kSize - c.kept : kSize);
        EXPECT_EQ(m_client.m_nBytesDone.load(), kSize);
    }
}

// Sealing does not stop the transfer: all 5000 bytes arrive under the partial name, but the last
// step, giving the file its final name, is refused and the call returns FALSE.
TEST_F(FtpClientTest, SealedClientPutsNothingInPlace) {
    RemoteFolder remote;
    const std::string bytes = remote.AddFile(L"late.bin", 5000, 15);
    remote.AddFile(L"Upgrade.manifest", 100, 16);
    LocalFolder local;
    ASSERT_TRUE(Connect(m_client));
    m_client.Seal();
    m_client.m_nFileSize = 5000;
    const std::wstring target = (local.Path() / L"late.bin").wstring();
    EXPECT_FALSE(m_client.DownloadFile(remote.FtpPath() + L"/late.bin", target));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(ReadBytes(PartialPathOf(target)), bytes) << "the bytes stay for the next start to use";
    const std::wstring manifest = (local.Path() / L"Upgrade.manifest").wstring();
    EXPECT_FALSE(m_client.DownloadSmallFile(remote.FtpPath() + L"/Upgrade.manifest", manifest, 1000));
    EXPECT_FALSE(fs::exists(manifest));
}

TEST_F(FtpClientTest, DownloadFileOfAVanishedFileFails) {
    RemoteFolder remote;
    LocalFolder local;
    ASSERT_TRUE(Connect(m_client));
    // Both files of this test are taken to be 50 bytes long, so this one setting serves the
    // failing call and the later good one.
    m_client.m_nFileSize = 50;
    EXPECT_FALSE(m_client.DownloadFile(remote.FtpPath() + L"/gone.dat", (local.Path() / L"gone.dat").wstring()));
    ExpectNoOpenFile();
    EXPECT_FALSE(fs::exists(local.Path() / L"gone.dat"));
    // The session is still usable afterwards.
    const std::string bytes = remote.AddFile(L"here.dat", 50, 13);
    EXPECT_TRUE(m_client.DownloadFile(remote.FtpPath() + L"/here.dat", (local.Path() / L"here.dat").wstring()));
    EXPECT_EQ(ReadBytes(local.Path() / L"here.dat"), bytes);
}

// --- DownloadSmallFile ------------------------------------------------------------------------

TEST_F(FtpClientTest, SmallFileIsReadToItsEndButNotFarPastItsBound) {
    struct Case {
        const char* label;
        uint32_t size;
        uint32_t maxBytes;
        uint32_t kept;  // bytes written: the whole file, or the bound plus one
    };
    const Case cases[] = {
        {"empty", 0, 100, 0},
        {"within the bound", 50, 100, 50},
        {"exactly the bound", 100, 100, 100},
        {"one past the bound", 101, 100, 101},
        {"many reads long", 300000, 1 << 20, 300000},
        // Cut off while the server still sends: the next file on the same session must still come.
        {"far past the bound", 300000, 1000, 1001},
    };
    RemoteFolder remote;
    LocalFolder local;
    ASSERT_TRUE(Connect(m_client));
    uint32_t seed = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The seed also makes the name unique, small20.dat and onwards, so no case finds the file
        // of an earlier one. It is advanced only on the next line.
        const std::wstring name = L"small" + std::to_wstring(seed) + L".dat";
        const std::string bytes = remote.AddFile(name, c.size, seed++);
        // A marker: the file's size is not known beforehand, so the client must not write one
        // here.
        m_client.m_nFileSize = 9;
        EXPECT_TRUE(
            m_client.DownloadSmallFile(remote.FtpPath() + L"/" + name, (local.Path() / name).wstring(), c.maxBytes));
        ExpectNoOpenFile();
        EXPECT_EQ(m_client.m_nFileSize.load(), 9u) << "a file of unknown size leaves the progress counters alone";
        EXPECT_EQ(ReadBytes(local.Path() / name), bytes.substr(0, c.kept));
    }
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(FtpClientTest, SmallFileNotFetchedWholeIsNeverTakenForMore) {
    RemoteFolder remote;
    LocalFolder local;
    ASSERT_TRUE(Connect(m_client));
    EXPECT_FALSE(
        m_client.DownloadSmallFile(remote.FtpPath() + L"/gone.dat", (local.Path() / L"gone.dat").wstring(), 1 << 20));
    ExpectNoOpenFile();
    EXPECT_FALSE(fs::exists(local.Path() / L"gone.dat"));
    // A reset mid-file reads as an early end: whatever is written must be what was sent, and short.
    const std::string bytes = remote.AddFile(L"drop-Upgrade.manifest", 300000, 30);
    const fs::path dropped = local.Path() / L"drop-Upgrade.manifest";
    CFtpClient fresh;  // a reset leaves the session dead
    ASSERT_TRUE(Connect(fresh));
    // Either result is allowed, as the reset may or may not be noticed. TRUE therefore does not
    // prove that the file is whole, so a caller has to check the content itself; FALSE must leave
    // no file.
    if (fresh.DownloadSmallFile(remote.FtpPath() + L"/drop-Upgrade.manifest", dropped.wstring(), 1 << 20)) {
        const std::string written = ReadBytes(dropped);
        EXPECT_LT(written.size(), bytes.size());
        EXPECT_EQ(written, bytes.substr(0, written.size())) << "only received bytes are written";
    } else {
        EXPECT_FALSE(fs::exists(dropped));
    }
    EXPECT_EQ(fresh.m_pFile.load(), nullptr);
    EXPECT_TRUE(m_messages.empty()) << "a remote failure shows nothing";
}

// Four copies fail, but only two messages are expected: the first failure after a login is shown,
// a like one after it is not, and the next Connect starts afresh.
TEST_F(FtpClientTest, SmallFileThatCannotBeWrittenShowsTheCauseOncePerDownload) {
    RemoteFolder remote;
    remote.AddFile(L"a.dat", 50, 31);
    remote.AddFile(L"b.dat", 50, 32);
    LocalFolder local;
    fs::create_directory(local.Path() / L"a.dat");
    fs::create_directory(local.Path() / L"b.dat");
    for (int login = 0; login < 2; ++login) {
        SCOPED_TRACE(login == 0 ? "first login" : "second login");
        ASSERT_TRUE(Connect(m_client));
        for (const wchar_t* name : {L"a.dat", L"b.dat"}) {
            // TRUE although nothing can be written: for small files a local failure is reported
            // through the message and not through the result.
            EXPECT_TRUE(
                m_client.DownloadSmallFile(remote.FtpPath() + L"/" + name, (local.Path() / name).wstring(), 100));
        }
        ExpectNoOpenFile();
    }
    // Both files fail alike in each download: one box per login, not one per file.
    ASSERT_EQ(m_messages.size(), 2u);
    EXPECT_EQ(m_messages[0], L"The file could not be accessed.   ( 5 )");
}

// --- Abort ------------------------------------------------------------------------------------

TEST_F(FtpClientTest, AfterAbortEveryCallFails) {
    RemoteFolder remote;
    remote.AddFile(L"a.dat", 50, 14);
    LocalFolder local;
    CFtpClient beforeLogin;
    beforeLogin.Abort();
    EXPECT_FALSE(Connect(beforeLogin));
    EXPECT_EQ(beforeLogin.m_pConnection.load(), nullptr);

    ASSERT_TRUE(Connect(m_client));
    m_client.Abort();
    // Sets the size of a.dat, so that a missing size cannot be the reason why DownloadFile fails.
    m_client.m_nFileSize = 50;
    EXPECT_FALSE(m_client.DownloadDirectory(remote.FtpPath(), local.Path().wstring()));
    EXPECT_FALSE(m_client.DownloadFile(remote.FtpPath() + L"/a.dat", (local.Path() / L"a.dat").wstring()));
    EXPECT_FALSE(Connect(m_client));
    EXPECT_FALSE(fs::exists(local.Path() / L"a.dat"));
}

// DownloadDirectory blocks its thread until it is done, so Abort has to come from another one,
// here the test's own thread.
TEST_F(FtpClientTest, AbortStopsATransferUnderWay) {
    // slow-* files come at about 32 KiB/s: this one would take about ten seconds.
    RemoteFolder remote;
    const uint32_t size = 300000;
    remote.AddFile(L"slow-Mivora.exe", size, 15);
    LocalFolder local;
    ASSERT_TRUE(Connect(m_client));

    BOOL result = TRUE;
    // The lambda refers to locals of the test, which has to join the thread before they go out of
    // scope. The result may be read only after the join.
    std::thread worker([&] { result = m_client.DownloadDirectory(remote.FtpPath(), local.Path().wstring()); });
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // Waits for the first bytes, so that Abort meets a running transfer and not the login or the
    // listing. The deadline keeps a stalled server from hanging the test.
    while (m_client.m_nBytesDone == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read before Abort, so a value above 0 proves that data was already flowing at that moment.
    const uint32_t doneAtAbort = m_client.m_nBytesDone;
    m_client.Abort();
    worker.join();

    EXPECT_GT(doneAtAbort, 0u) << "the transfer never started";
    EXPECT_FALSE(result);
    // Fewer bytes than the full size show that the transfer was cut short, and did not merely
    // report failure after running to its end.
    EXPECT_LT(m_client.m_nBytesDone.load(), size) << "the transfer ran to its end";
    ExpectNoOpenFile();
    EXPECT_TRUE(m_messages.empty());
}

}  // namespace
}  // namespace mivora::test
