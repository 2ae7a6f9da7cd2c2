/*
 * Pins down the exact text of a log line and the rule for moving the log aside, with the time,
 * secrets and sizes passed in, so no clock or file is involved. Each test walks a table, and
 * SCOPED_TRACE makes a failure name its row. The two formatting tests together hold FormatLogLine
 * to its order: flatten control characters, replace secrets, then cut.
 */
#include "journal/launcher_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivora {
namespace {

// The one-digit hour, minute and second and the two-digit millisecond show the zero padding:
// 09:05:07.042.
const LogTime kTime{2026, 12, 18, 9, 5, 7, 42};

TEST(LauncherLogTest, Lines) {
    struct Case {
        const char* text;
        const char* step;
        const char* outcome;
        std::string reason;
        std::vector<std::string> secrets;
        std::string want;
    };
    // CR and LF each become one space, so "Login\r\n incorrect" ends up with three. "ab\ncd"
    // matches the secret "ab cd" only because flattening comes before the search.
    const Case cases[] = {
        {"no reason", "poll", "answered", "", {}, "2026-12-18T09:05:07.042Z poll answered\r\n"},
        {"reason",
         "ftp-login",
         "failed",
         "error 12015",
         {},
         "2026-12-18T09:05:07.042Z ftp-login failed: error 12015\r\n"},
        {"an FTP reply's line ends become spaces and the trailing ones go",
         "ftp-login",
         "failed",
         "server said: 530 Login\r\n incorrect.\r\n",
         {},
         "2026-12-18T09:05:07.042Z ftp-login failed: server said: 530 Login   incorrect.\r\n"},
        {"the password never shows",
         "ftp-login",
         "failed",
         "530 user upd pass s3cret! refused",
         {"s3cret!"},
         "2026-12-18T09:05:07.042Z ftp-login failed: 530 user upd pass [hidden] refused\r\n"},
        {"every occurrence of every secret",
         "download",
         "failed",
         "k1 k2 k1k2",
         {"k1", "", "k2"},
         "2026-12-18T09:05:07.042Z download failed: [hidden] [hidden] [hidden][hidden]\r\n"},
        {"a password split over a reply's two lines is still found",
         "ftp-login",
         "failed",
         "pass ab\ncd",
         {"ab cd"},
         "2026-12-18T09:05:07.042Z ftp-login failed: pass [hidden]\r\n"},
        {"UTF-8 passes as it is",
         "package-check",
         "refused",
         "FileMismatch: Données.bin",
         {},
         "2026-12-18T09:05:07.042Z package-check refused: FileMismatch: Données.bin\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string line = FormatLogLine(kTime, c.step, c.outcome, c.reason, c.secrets);
        EXPECT_EQ(line, c.want);
        for (const std::string& secret : c.secrets) {
            // Searching for an empty string succeeds at position 0, so the empty secret in the
            // k1/k2 row would fail the check below.
            if (!secret.empty()) {
                EXPECT_EQ(line.find(secret), std::string::npos);
            }
        }
    }
}

TEST(LauncherLogTest, LongReasonsAreCutOnACharacterBoundary) {
    struct Case {
        const char* text;
        std::string reason;
        std::size_t wantReasonBytes;
    };
    // With the bound at 1024, 1023 letters plus "é" make 1025 bytes; the cut lands on the second
    // byte of "é" and steps back to 1023. In the last row 1021 letters plus "pw" fit, but
    // "[hidden]" stretches them to 1029, so the cut leaves "[hi".
    const Case cases[] = {
        {"exactly the bound", std::string(kMaxReasonBytes, 'a'), kMaxReasonBytes},
        {"one past the bound", std::string(kMaxReasonBytes + 1, 'a'), kMaxReasonBytes},
        // "é" is two bytes: the one that would straddle the bound goes whole.
        {"a character across the bound", std::string(kMaxReasonBytes - 1, 'a') + "\xC3\xA9", kMaxReasonBytes - 1},
        {"a secret past the bound is gone before the cut", std::string(kMaxReasonBytes - 3, 'a') + "pw",
         kMaxReasonBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string line = FormatLogLine(kTime, "s", "o", c.reason, {"pw"});
        const std::string prefix = "2026-12-18T09:05:07.042Z s o: ";
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0);
        // The 2 is the closing "\r\n", which the bound on the reason does not count.
        EXPECT_EQ(line.size(), prefix.size() + c.wantReasonBytes + 2);
        EXPECT_EQ(line.find("pw"), std::string::npos);
    }
}

TEST(LauncherLogTest, Rotation) {
    struct Case {
        const char* text;
        std::uint64_t current;
        std::size_t line;
        bool want;
    };
    // The bound itself is allowed: 80 bytes onto kMaxLogBytes - 80 fit exactly, and one byte more
    // rotates. The first row's line exceeds the bound alone, yet an empty log stays put.
    const Case cases[] = {
        {"an empty log takes any line", 0, 300 * 1024, false},
        {"a small log grows", 1000, 80, false},
        {"a line that ends exactly at the bound", kMaxLogBytes - 80, 80, false},
        {"a line that would pass the bound", kMaxLogBytes - 79, 80, true},
        {"a log already past the bound (written by hand)", kMaxLogBytes + 5000, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LogNeedsRotation(c.current, c.line), c.want);
    }
}

}  // namespace
}  // namespace mivora
