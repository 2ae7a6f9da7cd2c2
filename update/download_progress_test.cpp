#include "update/download_progress.h"

#include <gtest/gtest.h>

namespace mivora {
namespace {

TEST(DownloadProgressTest, Share) {
    struct Case {
        bool open;
        std::uint32_t done;
        std::uint32_t size;
        std::uint32_t want;
    };
    const Case cases[] = {
        {false, 500, 1000, 0},  // no file open: the bar rests at 20
        {true, 0, 1000, 0},
        {true, 10, 1000, 0},
        {true, 12, 1000, 1},
        {true, 959, 1000, 79},
        {true, 960, 1000, 80},   // 1000 / 80 = 12: complete at 960 bytes
        {true, 1000, 1000, 83},  // past the span: the caller caps the bar at 100
        {true, 0, 0, 80},        // an empty file is complete at once
        {true, 0, 79, 0},
        {true, 78, 79, 0},
        {true, 79, 79, 80},
        {true, 40, 80, 40},
        {true, 0xFFFFFFFFu, 0xFFFFFFFFu, 80},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DownloadProgressShare(c.open, c.done, c.size), c.want) << c.done << "/" << c.size;
    }
}

}  // namespace
}  // namespace mivora
