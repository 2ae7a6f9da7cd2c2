/*
 * Checks the FTP folder walk against a running test server. Each test that lists entries fills a
 * folder of its own through the file system on the server's side, then reads it over the WinINet
 * connection that the fixture opens for that test. A shared walking helper gathers names and
 * lengths and counts dot entries and TRUE answers, so a test can compare one map and two numbers.
 */
#include "ftp/ftp_file_find.h"

#include "ftp/test_ftp_server_win.h"
#include "platform/inet_win.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace mivora::test {
namespace {

class FtpFileFindTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves SetUp at once and gtest then skips the test body, so no test runs
    // with a null connection.
    void SetUp() override {
        ASSERT_TRUE(FtpServer().known) << "no FTP server: run these tests through ctest (see ftp/CMakeLists.txt)";
        m_session.reset(InternetOpenW(L"Launcher", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
        ASSERT_TRUE(m_session);
        m_connection.reset(InternetConnectW(m_session.get(), kServer, FtpServer().port, kUser, kPassword,
                                            INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 1));
        ASSERT_TRUE(m_connection);
    }

    // Walks the listing as the client does: name -> length of every entry but the dot entries.
    std::map<std::wstring, uint32_t> Walk(CFTPFileFind& finder, const std::wstring& pattern, int* dots,
                                          int* moreAnswers) {
        std::map<std::wstring, uint32_t> seen;
        BOOL more = finder.FindFile(pattern);
        while (more) {
            // Advance before reading, since nothing is current straight after FindFile. The last
            // entry is still handled, because `more` speaks of the one after it.
            more = finder.FindNextFile();
            *moreAnswers += more ? 1 : 0;
            if (finder.IsDots()) {
                ++*dots;
                continue;
            }
            seen[finder.GetFileName()] = finder.GetLength();
        }
        return seen;
    }

    InternetHandle m_connection;  // declared first so that it is closed before the session
    InternetHandle m_session;
};

TEST_F(FtpFileFindTest, ListsNamesAndSizes) {
    RemoteFolder remote;
    remote.AddFile(L"empty.dat", 0, 1);
    remote.AddFile(L"small.txt", 50, 2);
    remote.AddFile(L"Mivora.exe", 300000, 3);
    fs::create_directory(remote.Path() / L"Sub");
    CFTPFileFind finder(m_connection.get());
    int dots = 0;
    int moreAnswers = 0;
    auto seen = Walk(finder, remote.FtpPath() + L"/*.*", &dots, &moreAnswers);
    // Taken out before the comparison, so the size listed for a folder does not matter; erase
    // returns 1 only if the name was there.
    EXPECT_EQ(seen.erase(L"Sub"), 1u) << "folders are listed too";
    const std::map<std::wstring, uint32_t> files = {{L"empty.dat", 0}, {L"small.txt", 50}, {L"Mivora.exe", 300000}};
    EXPECT_EQ(seen, files);
    EXPECT_EQ(dots, 0);
    // Three files and one folder make four entries, hence three TRUE answers.
    EXPECT_EQ(moreAnswers, 3) << "FindNextFile says TRUE for every entry but the last";
}

TEST_F(FtpFileFindTest, ReportsDotEntries) {
    RemoteFolder remote;
    fs::create_directory(remote.Path() / L"dots-listed");
    WriteBytes(remote.Path() / L"dots-listed" / L"a.txt", TestBytes(5, 4));
    CFTPFileFind finder(m_connection.get());
    int dots = 0;
    int moreAnswers = 0;
    const auto seen = Walk(finder, remote.FtpPath() + L"/dots-listed/*.*", &dots, &moreAnswers);
    // Both `.` and `..` are expected here, and neither may reach the map.
    EXPECT_EQ(dots, 2);
    EXPECT_EQ(seen, (std::map<std::wstring, uint32_t>{{L"a.txt", 5}}));
}

TEST_F(FtpFileFindTest, NoFirstEntryMeansFindFileFails) {
    RemoteFolder remote;
    fs::create_directory(remote.Path() / L"empty");
    const std::wstring patterns[] = {remote.FtpPath() + L"/empty/*.*", remote.FtpPath() + L"/missing/*.*"};
    for (const auto& pattern : patterns) {
        CFTPFileFind finder(m_connection.get());
        EXPECT_FALSE(finder.FindFile(pattern));
        // With an empty list the index stays 0, so the getters fall back to their defaults.
        EXPECT_FALSE(finder.FindNextFile());
        EXPECT_EQ(finder.GetFileName(), L"");
        EXPECT_EQ(finder.GetLength(), 0u);
        EXPECT_FALSE(finder.IsDots());
    }
    // A null connection is turned down before any WinINet call.
    CFTPFileFind unconnected(nullptr);
    EXPECT_FALSE(unconnected.FindFile(L"/*.*"));
}

TEST_F(FtpFileFindTest, NothingIsCurrentBeforeTheFirstFindNextFile) {
    RemoteFolder remote;
    remote.AddFile(L"only.dat", 50, 5);
    CFTPFileFind finder(m_connection.get());
    ASSERT_TRUE(finder.FindFile(remote.FtpPath() + L"/*.*"));
    EXPECT_EQ(finder.GetFileName(), L"");
    EXPECT_FALSE(finder.FindNextFile()) << "a single entry has none after it";
    EXPECT_EQ(finder.GetFileName(), L"only.dat");
    EXPECT_EQ(finder.GetLength(), 50u);
    // The index already stands at 1 of 1 and does not move.
    EXPECT_FALSE(finder.FindNextFile());
    EXPECT_EQ(finder.GetFileName(), L"only.dat") << "the last entry stays current";
}

}  // namespace
}  // namespace mivora::test
