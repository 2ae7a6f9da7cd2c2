// The launcher's log on real files under Wine: its bound, a file it may not write, the password it
// never holds, and lines from two threads at once.
#include "journal/launcher_log_win.h"

#include <wininet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/launcher_log.h"
#include "platform/handle_win.h"
#include "platform/sync_win.h"
#include "platform/test_files_win.h"

namespace mivora {
namespace {

// A fresh folder under %TEMP%, removed with its files (read-only ones too) at the end.
class LogFolder {
public:
    LogFolder() {
        wchar_t base[MAX_PATH];
        ::GetTempPathW(MAX_PATH, base);
        m_path = std::wstring(base) + L"mivora-log-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++s_counter);
        ::CreateDirectoryW(m_path.c_str(), nullptr);
    }
    ~LogFolder() {
        for (const wchar_t* name : {L"\\Launcher.log", L"\\Launcher.log.1"}) {
            ::SetFileAttributesW((m_path + name).c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW((m_path + name).c_str());
        }
        ::RemoveDirectoryW(m_path.c_str());
    }
    LogFolder(const LogFolder&) = delete;
    LogFolder& operator=(const LogFolder&) = delete;
    std::wstring Log() const { return m_path + L"\\Launcher.log"; }
    std::wstring Old() const { return m_path + L"\\Launcher.log.1"; }

private:
    std::wstring m_path;
    static inline int s_counter = 0;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    EXPECT_EQ(start, text.size()) << "the file ends inside a line";
    return lines;
}

// The number a "step n" line carries.
int Number(const std::string& line) { return std::stoi(line.substr(line.rfind(' ') + 1)); }

TEST(LauncherLogWinTest, RotatesPastTheBoundKeepingOneOldFile) {
    LogFolder folder;
    LauncherLog log;
    log.SetPath(folder.Log());
    // About 300 bytes a line: the bound is passed after some 870 lines, twice within 2000.
    const std::string padding(250, 'x');
    for (int i = 0; i < 2000; ++i) log.Write("step", padding, std::to_string(i));

    const std::string current = ReadWholeFile(folder.Log());
    bool oldOpened = false;
    const std::string old = ReadWholeFile(folder.Old(), &oldOpened);
    ASSERT_TRUE(oldOpened);
    EXPECT_LE(current.size(), kMaxLogBytes);
    EXPECT_LE(old.size(), kMaxLogBytes);
    // The old file was full: one more line would have passed the bound.
    EXPECT_GT(old.size() + 300, kMaxLogBytes);
    const std::vector<std::string> oldLines = Lines(old);
    const std::vector<std::string> lines = Lines(current);
    ASSERT_FALSE(oldLines.empty());
    ASSERT_FALSE(lines.empty());
    // Nothing lost between the two files, and the newest line last; the first file went at the
    // second move.
    EXPECT_EQ(Number(lines.back()), 1999);
    EXPECT_EQ(Number(oldLines.back()) + 1, Number(lines.front()));
    EXPECT_GT(Number(oldLines.front()), 0);
}

// Each makes the log's CreateFile fail, as a read-only file, a full disk or a folder without rights
// does on Windows. (Under Wine run as root the read-only attribute does not stop a write: root
// passes the file's Unix mode, so a file held open without sharing stands in for it.)
TEST(LauncherLogWinTest, WhatCannotBeWrittenIsSkippedSilently) {
    enum class Obstacle { InUse, FolderInTheWay, NoFolder };
    struct Case {
        const char* text;
        Obstacle obstacle;
    };
    const Case cases[] = {
        {"a log another program holds without sharing", Obstacle::InUse},
        {"a folder where the log would be", Obstacle::FolderInTheWay},
        {"no folder (removed, or no rights to it)", Obstacle::NoFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogFolder folder;
        std::wstring path = folder.Log();
        UniqueHandle holder;
        if (c.obstacle == Obstacle::InUse) {
            ASSERT_TRUE(WriteWholeFile(path, "kept\r\n"));
            holder.reset(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(holder);
        } else if (c.obstacle == Obstacle::FolderInTheWay) {
            ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr));
        } else {
            path = folder.Log() + L"-gone\\Launcher.log";
        }
        LauncherLog log;
        log.SetPath(path);
        ::SetLastError(ERROR_INTERNET_LOGIN_FAILURE);
        log.Write("ftp-login", "failed", "error 12015");
        // The caller's error is still there to read.
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INTERNET_LOGIN_FAILURE));
        holder.reset();
        bool opened = false;
        const std::string text = ReadWholeFile(path, &opened);
        EXPECT_EQ(text, c.obstacle == Obstacle::InUse ? "kept\r\n" : "");
        if (c.obstacle == Obstacle::FolderInTheWay) {
            ::RemoveDirectoryW(path.c_str());
        }
    }
}

TEST(LauncherLogWinTest, NeverHoldsAPassword) {
    LogFolder folder;
    LauncherLog log;
    log.SetPath(folder.Log());
    log.AddSecret(L"S3cr\u00e9t-pw");
    log.Write("ftp-login", "failed", "server said: 331 Password required; PASS S3cr\xC3\xA9t-pw refused");
    log.Write("download", "failed", "ftp://upd:S3cr\xC3\xA9t-pw@127.0.0.1/Upgrader");
    const std::string text = ReadWholeFile(folder.Log());
    EXPECT_EQ(Lines(text).size(), 2u);
    EXPECT_EQ(text.find("S3cr"), std::string::npos);
    EXPECT_NE(text.find("PASS [hidden] refused"), std::string::npos);
}

struct Writer {
    LauncherLog* log;
    const char* step;
};

unsigned __stdcall WriteMany(void* param) {
    const auto* writer = static_cast<Writer*>(param);
    for (int i = 0; i < 300; ++i) writer->log->Write(writer->step, "ok", std::to_string(i));
    return 0;
}

TEST(LauncherLogWinTest, LinesFromTwoThreadsStayWhole) {
    LogFolder folder;
    LauncherLog log;
    log.SetPath(folder.Log());
    Writer first{&log, "worker"};
    Writer second{&log, "window"};
    Thread thread;
    ASSERT_TRUE(thread.Start(&WriteMany, &first));
    WriteMany(&second);
    thread.Join();
    int next[2] = {0, 0};
    for (const std::string& line : Lines(ReadWholeFile(folder.Log()))) {
        const int who = line.find(" worker ok: ") != std::string::npos ? 0 : 1;
        ASSERT_TRUE(who == 0 || line.find(" window ok: ") != std::string::npos) << line;
        // Each thread's lines whole and in its own order.
        EXPECT_EQ(Number(line), next[who]++) << line;
    }
    EXPECT_EQ(next[0], 300);
    EXPECT_EQ(next[1], 300);
}
}  // namespace
}  // namespace mivora
