#include "ftp/transfer_bounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace mivora {
namespace {

// A stage observed once a second (the launcher looks far more often; the arithmetic is the same).
struct Stage {
    const char* name;
    uint32_t startMs;        // the tick count at the stage's start (near the wrap for some)
    uint32_t connectedAtMs;  // since the start; UINT32_MAX: never
    uint64_t packageBytes;   // the manifest's bytes, known from the start here
    // Bytes received in each second of the stage, the last entry repeated for ever after.
    std::vector<uint64_t> bytesPerSecond;
    uint32_t endsAtMs;  // since the start; UINT32_MAX: never within the run
    TransferBound bound;
};

constexpr uint32_t kNever = UINT32_MAX;
constexpr uint32_t kRunMs = 400000;

TransferBound RunStage(const Stage& s, uint32_t* endedAt) {
    TransferWatch watch(s.startMs);
    watch.SetPackageBytes(s.packageBytes);
    uint64_t bytes = 0;
    uint32_t lastActivity = s.startMs;
    for (uint32_t t = 0; t <= kRunMs; t += 1000) {
        const bool connected = s.connectedAtMs != kNever && t >= s.connectedAtMs;
        if (connected && t == s.connectedAtMs) lastActivity = s.startMs + t;
        if (t > 0 && connected) {
            const size_t second = t / 1000 - 1;
            const uint64_t got = s.bytesPerSecond[std::min(second, s.bytesPerSecond.size() - 1)];
            if (got > 0) lastActivity = s.startMs + t;
            bytes += got;
        }
        const TransferBound bound = watch.Judge(s.startMs + t, connected, lastActivity, bytes);
        if (bound != TransferBound::None) {
            *endedAt = t;
            return bound;
        }
    }
    *endedAt = kNever;
    return TransferBound::None;
}

TEST(TransferWatch, EndsAStageAtTheFirstLimitPassed) {
    const Stage stages[] = {
        // A sound server: 100 KB/s for a 1 MB package, then the stage is over well within every limit.
        {"sound",
         5000,
         0,
         1000000,
         {100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000},
         kNever,
         TransferBound::None},
        {"no connect", 5000, kNever, 0, {0}, 3000, TransferBound::Connect},
        {"connected in time", 5000, 2000, 1000000, {2000}, kNever, TransferBound::None},
        // Login then silence: the silence limit counts from the connection's last sign of life.
        {"silent after connect", 5000, 1000, 0, {0}, 32000, TransferBound::Silence},
        {"1000 bytes then nothing", 5000, 0, 1000000, {1000, 0}, 32000, TransferBound::Silence},
        // One byte every 20 s keeps the silence limit quiet but not the rate: judged a window after the first byte.
        {"a byte every 20 s",
         5000,
         0,
         1000000,
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         61000,
         TransferBound::Rate},
        // Just above the floor the whole way: a slow link is never cut, the backstop leaving room for it.
        {"just above the floor", 5000, 0, 400000, {1100}, kNever, TransferBound::None},
        {"just under the floor", 5000, 0, 300000, {1000}, 61000, TransferBound::Rate},
        // A fast start does not pay for a trickle later: the window slides.
        {"fast, then a trickle", 5000, 0, 1000000, {500000, 100}, 61000, TransferBound::Rate},
        // Every 25 s a little: no silence, a rate that holds (2.5 KB/s), yet the stage never ends.
        {"a burst every 25 s",
         5000,
         0,
         20000,
         {64000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,     0,     64000,
          0,     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,     64000, 0,
          0,     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64000, 64000},
         80000,
         TransferBound::Backstop},
        // The tick counter wraps during the stage: differences still hold.
        {"across the wrap", 0xFFFFF000u, kNever, 0, {0}, 3000, TransferBound::Connect},
        {"silent across the wrap", 0xFFFFF000u, 0, 0, {10, 0}, 32000, TransferBound::Silence},
    };
    for (const Stage& s : stages) {
        SCOPED_TRACE(s.name);
        uint32_t endedAt = 0;
        EXPECT_EQ(RunStage(s, &endedAt), s.bound);
        EXPECT_EQ(endedAt, s.endsAtMs);
    }
}

TEST(TransferWatch, BackstopGrowsWithThePackageAtTheFloorRate) {
    const TransferLimits limits;
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, 60000},
        {1024, 61000},
        {1024 * 1024, 60000 + 1024 * 1000},
        {UINT64_MAX, UINT64_MAX},
    };
    for (const auto& [bytes, ms] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(BackstopMs(limits, bytes), ms);
    }
}

// A stage on another server goes on with the run's budget: the backstop counts from the run's first
// stage and holds the most bytes any stage had to fetch, however sound this stage is.
TEST(TransferWatch, AStageOfARunEndsAtTheRunsBackstop) {
    struct Case {
        const char* name;
        bool earlierStage;          // a stage of this run came before this one
        uint32_t earlierStartMs;    // its start, when there was one
        uint64_t earlierBytes;      // what it had still to fetch
        uint64_t stageBytes;        // what this stage has still to fetch
        uint32_t endsAtMs;          // since this stage's start
        uint64_t leftAfterStartMs;  // the run's budget left right after this stage began
    };
    const uint32_t stageStart = 0xFFFFF000u;  // the run crosses the counter's wrap
    const Case cases[] = {
        {"the run's first stage", false, 0, 0, 0, 61000, 60000},
        {"50 s into the run", true, stageStart - 50000, 0, 0, 11000, 10000},
        {"the earlier stage knew more bytes", true, stageStart - 50000, 10240, 1024, 21000, 20000},
        {"this stage knows more bytes", true, stageStart - 50000, 1024, 10240, 21000, 11000},
        {"the run's budget already spent", true, stageStart - 70000, 0, 0, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunBudget run;
        if (c.earlierStage) {
            TransferWatch earlier(c.earlierStartMs);
            earlier.JoinRun(run);
            earlier.SetPackageBytes(c.earlierBytes);
            earlier.EndStage(run);
        }
        TransferWatch watch(stageStart);
        watch.JoinRun(run);
        EXPECT_EQ(run.LeftMs(TransferLimits(), stageStart), c.leftAfterStartMs);
        watch.SetPackageBytes(c.stageBytes);
        // 2 KB a second, well above the floor and never silent: only the backstop can end it.
        uint32_t endedAt = kNever;
        for (uint32_t t = 1000; t <= kRunMs; t += 1000) {
            const TransferBound bound = watch.Judge(stageStart + t, true, stageStart + t, uint64_t{2048} * (t / 1000));
            if (bound != TransferBound::None) {
                EXPECT_EQ(bound, TransferBound::Backstop);
                endedAt = t;
                break;
            }
        }
        EXPECT_EQ(endedAt, c.endsAtMs);
        watch.EndStage(run);
        EXPECT_EQ(run.packageBytes, std::max(c.earlierBytes, c.stageBytes));
        EXPECT_EQ(run.LeftMs(TransferLimits(), stageStart + endedAt), 0u);
    }
}

TEST(TransferWatch, NamesEveryBound) {
    const std::pair<TransferBound, std::string> cases[] = {
        {TransferBound::None, "none"}, {TransferBound::Connect, "connect"},   {TransferBound::Silence, "silence"},
        {TransferBound::Rate, "rate"}, {TransferBound::Backstop, "backstop"},
    };
    for (const auto& [bound, name] : cases) EXPECT_EQ(TransferBoundName(bound), name);
}

}  // namespace
}  // namespace mivora
