#include "server/log/exchange_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "posix/unique_fd.h"

namespace mivora {
namespace {

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::string Numbered(int i) {
    char line[32];
    std::snprintf(line, sizeof line, "exchange %05d", i);
    return line;
}

// The count of a drop notice, nullopt for any other line.
std::optional<std::uint64_t> DroppedCount(const std::string& line) {
    static const std::regex notice(R"(dropped (\d+) log line\(s\): the reader of the log fell behind)");
    std::smatch match;
    if (!std::regex_match(line, match, notice)) return std::nullopt;
    return std::stoull(match[1].str());
}

TEST(ExchangeLog, WritesEveryLineInOrderByTheTimeItCloses) {
    char pattern[] = "/tmp/mivora-log-XXXXXX";
    const UniqueFd file(mkstemp(pattern));
    ASSERT_TRUE(file);
    constexpr int kLines = 5000;  // more than one chunk, far less than the capacity
    {
        ExchangeLog log(file.get());
        for (int i = 0; i < kLines; ++i) log.Write(Numbered(i));
    }
    std::ifstream in(pattern);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(pattern);
    const std::vector<std::string> lines = SplitLines(text.str());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], Numbered(i));
}

// Nobody reads the pipe while the lines are written: Write must return all the same (were it to wait,
// this test would hang), keep what fits, and once the reader comes, tell in place of the missing
// lines how many they were.
TEST(ExchangeLog, StalledReaderCostsLinesNotTime) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    constexpr std::size_t kCapacity = 8 * 1024;
    constexpr int kStalled = 20000;  // 300 KB: far more than the pipe and the capacity hold together
    constexpr int kLater = 10;
    std::string received;
    std::thread reader;
    {
        ExchangeLog log(writeEnd.get(), kCapacity);
        for (int i = 0; i < kStalled; ++i) log.Write(Numbered(i));

        reader = std::thread([&] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
                if (n > 0) {
                    received.append(buffer, static_cast<std::size_t>(n));
                } else if (!(n < 0 && errno == EINTR)) {
                    return;
                }
            }
        });
        // Lines logged while the reader catches up are either written or counted too.
        for (int i = kStalled; i < kStalled + kLater; ++i) log.WriteNow(Numbered(i));
    }
    writeEnd.reset();  // the log has closed: the reader sees the end
    reader.join();

    // Walk the expected lines: each line received is the next one expected, or a notice that skips
    // exactly the lines it counts.
    const std::vector<std::string> lines = SplitLines(received);
    int next = 0;
    std::uint64_t droppedInAll = 0;
    for (const std::string& line : lines) {
        if (const std::optional<std::uint64_t> dropped = DroppedCount(line)) {
            ASSERT_GT(*dropped, 0u);
            next += static_cast<int>(*dropped);
            droppedInAll += *dropped;
        } else {
            ASSERT_EQ(line, Numbered(next)) << "a line lost without a notice, or out of order";
            ++next;
        }
    }
    EXPECT_EQ(next, kStalled + kLater) << "lines lost at the end without a notice";
    EXPECT_GT(droppedInAll, 0u);
    // What the log held was kept: the lines before the first gap fill at least the capacity.
    const std::size_t firstGap = received.find("dropped ");
    ASSERT_NE(firstGap, std::string::npos);
    EXPECT_GE(firstGap, kCapacity - 64);
}

}  // namespace
}  // namespace mivora
