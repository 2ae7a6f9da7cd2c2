/*
 * Drives the judge round by round on the test's own thread: no test calls Start, so results can be
 * read as soon as JudgeAll returns. The releases reach the judge through published metrics and the
 * votes through an in-memory store. What a round did is then read from the halts asked of the
 * store, the halts handed to the callback, the verdicts and the log text. The log has to be closed
 * before its text is read, so the judging comes first.
 */
#include "server/work/ramp_judge.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "wire/outcome.h"

namespace mivora {
namespace {

constexpr auto kUpgraded = static_cast<std::uint8_t>(UpgradeOutcome::Upgraded);
constexpr auto kRefusedFile = static_cast<std::uint8_t>(UpgradeOutcome::RefusedFile);

// The database as the judge sees it: votes to read, and a halt that lands only when none is there yet.
class FakeStore final : public RampControl {
public:
    bool ReadRampVotes(std::uint8_t product, std::uint16_t upgradeVersion, RampVotes& votes,
                       std::string& error) override {
        if (unreadable) {
            error = "connection lost";
            return false;
        }
        // A release without a tally reads as no votes, and the read still succeeds; the test of
        // failing reads relies on this once the store is readable again.
        votes = tallies[{product, upgradeVersion}];
        return true;
    }
    bool WriteHalt(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step, const std::string& reason,
                   bool& written, std::string&) override {
        // True for a product's first halt alone, whatever the upgrade version; a product put into
        // haltedElsewhere beforehand is never written.
        written = haltedElsewhere.count(product) == 0;
        haltedElsewhere.insert(product);
        // Kept even when nothing was written, so this lists the attempts and not the halts that
        // landed.
        halts.emplace_back(product, upgradeVersion, step, reason);
        return true;
    }

    bool unreadable = false;
    std::map<std::pair<std::uint8_t, std::uint16_t>, RampVotes> tallies;
    std::set<std::uint8_t> haltedElsewhere;
    std::vector<std::tuple<std::uint8_t, std::uint16_t, std::size_t, std::string>> halts;
};

// Installations reporting `code` in the counts given, each from a network of its own.
RampVotes EachOnItsNetwork(std::initializer_list<std::pair<std::uint8_t, std::uint32_t>> counts) {
    RampVotes votes;
    // Runs on across the codes, so no two votes share a network: counts of 380 and 32 take
    // networks 1 to 380 and 381 to 412.
    std::uint32_t network = 1;
    for (const auto& [code, installations] : counts) {
        for (std::uint32_t i = 0; i < installations; ++i) votes.push_back({network++, true, code, 1});
    }
    return votes;
}

Release Ramping(std::uint16_t upgradeVersion, std::int64_t publishedAgo, std::int64_t stepSeconds = 3600) {
    Release release;
    release.upgradeVersion = upgradeVersion;
    Ramp ramp;
    ramp.steps = {1, 5, 20, 100};
    ramp.stepSeconds = stepSeconds;
    // Relative to the real clock, because JudgeAll reads the time itself; ages should stay well
    // clear of a step's border, as 3700 s does with steps of 3600 s.
    ramp.publishedAt = static_cast<std::int64_t>(std::time(nullptr)) - publishedAgo;
    ramp.haltAboveBasisPoints = 300;
    ramp.haltMinReports = 50;
    release.ramp = ramp;
    return release;
}

// The judge's log, read back once it is closed.
class LogFile {
public:
    LogFile() : m_file(std::tmpfile()), m_log(std::make_unique<ExchangeLog>(fileno(m_file))) {}
    ~LogFile() { std::fclose(m_file); }
    ExchangeLog& log() { return *m_log; }
    std::string Close() {
        // The log ends before the file is read, and log() must not be called after this.
        m_log.reset();
        std::rewind(m_file);
        std::string text;
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, m_file)) > 0;) text.append(chunk, n);
        return text;
    }

private:
    // Declared before the log, which needs this file's descriptor when it is constructed.
    std::FILE* m_file;
    std::unique_ptr<ExchangeLog> m_log;
};

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(RampJudge, HaltsAFailingRampOnceAndLeavesTheOthers) {
    ServerMetrics metrics;
    ReleaseTable releases;
    releases[16] = Ramping(8, 3700);       // second step, failing
    releases[17] = Ramping(3, 10);         // first step, too few reports
    releases[18] = Ramping(4, 10 * 3600);  // last step: done, failing or not
    releases[19] = Ramping(5, 10);         // failing, but halted by another server meanwhile
    releases[20] = Ramping(6, 10);         // halted already: not judged
    releases[20].ramp->halted = true;
    releases[21].upgradeVersion = 2;  // no ramp
    metrics.PublishReleases(releases);
    FakeStore store;
    store.tallies[{16, 8}] = EachOnItsNetwork({{kUpgraded, 380}, {kRefusedFile, 32}});
    store.tallies[{17, 3}] = EachOnItsNetwork({{kRefusedFile, 49}});
    store.tallies[{18, 4}] = EachOnItsNetwork({{kRefusedFile, 60}});
    store.tallies[{19, 5}] = EachOnItsNetwork({{kRefusedFile, 60}});
    store.tallies[{20, 6}] = EachOnItsNetwork({{kRefusedFile, 60}});
    store.haltedElsewhere.insert(19);

    LogFile log;
    std::vector<std::tuple<std::uint8_t, std::uint16_t, std::size_t>> served;
    RampJudge judge(metrics, store, log.log(),
                    [&](std::uint8_t product, std::uint16_t version, std::size_t step, const std::string&) {
                        served.emplace_back(product, version, step);
                    });
    // Steps of 3600 s count as 50 s at most, and 50 times 100 ms is the 5000 ms expected.
    EXPECT_EQ(judge.JudgeAll(), std::chrono::milliseconds(5000));

    ASSERT_EQ(store.halts.size(), 2u);
    // 32 failures among 380 + 32 = 412 installations are 7.77 %, shown as 7.8 %. At 3700 s one
    // step of 3600 s is over, so the ramp stands at index 1, which is 5 %.
    const std::string reason = "halted at 5 %: 7.8 % of 412 installations failed, from 32 networks; most often: " +
                               std::string(OutcomeDescription(kRefusedFile)) + "; limit 3 %";
    EXPECT_EQ(store.halts[0], std::make_tuple(std::uint8_t{16}, std::uint16_t{8}, std::size_t{1}, reason));
    // The judge did try to halt product 19, but the store answered that nothing was written, so
    // the callback below never hears of it.
    EXPECT_EQ(std::get<0>(store.halts[1]), 19);
    EXPECT_EQ(served, (std::vector<std::tuple<std::uint8_t, std::uint16_t, std::size_t>>{{16, 8, 1}}));

    const std::map<std::uint8_t, Verdict> verdicts = judge.Verdicts();
    EXPECT_EQ(verdicts.count(20), 0u);
    EXPECT_EQ(verdicts.count(21), 0u);
    EXPECT_TRUE(verdicts.at(16).halt);
    EXPECT_FALSE(verdicts.at(17).judged);
    EXPECT_EQ(verdicts.at(17).installations, 49u);
    // The verdict weighs the votes without the time, so it says halt even on the last step, where
    // no halt is asked of the store.
    EXPECT_TRUE(verdicts.at(18).halt);

    // Only the halt this server wrote is logged, once.
    const std::string text = log.Close();
    EXPECT_EQ(Count(text, "halted at"), 1u) << text;
    EXPECT_EQ(Count(text, "rollout of product 16, upgrade 8 " + reason), 1u) << text;
}

TEST(RampJudge, AReadThatFailsIsLoggedOnceAndTheRampGoesOn) {
    ServerMetrics metrics;
    metrics.PublishReleases({{16, Ramping(8, 10, 4)}});
    FakeStore store;
    store.unreadable = true;
    LogFile log;
    RampJudge judge(metrics, store, log.log(), [](std::uint8_t, std::uint16_t, std::size_t, const std::string&) {});
    // The period is taken from the step before the votes are read, so a failed read still gives a
    // tenth of 4 s.
    EXPECT_EQ(judge.JudgeAll(), std::chrono::milliseconds(400));
    // Fails again, but silently: the judge remembers that the failure was logged until a read
    // succeeds.
    judge.JudgeAll();
    store.unreadable = false;
    judge.JudgeAll();
    EXPECT_TRUE(store.halts.empty());
    const std::string text = log.Close();
    EXPECT_EQ(Count(text, "ramps not judged: the outcome reports cannot be read: connection lost"), 1u) << text;
    EXPECT_EQ(Count(text, "ramps judged again"), 1u) << text;
}

TEST(RampJudge, JudgesTenTimesAStepWithinBounds) {
    struct Case {
        std::int64_t stepSeconds;
        std::chrono::milliseconds period;
    };
    // A tenth of 1 s would be 100 ms and is raised to 250 ms; 4 s gives 400 ms unchanged; a day is
    // held to 5000 ms.
    for (const Case& c : {Case{1, std::chrono::milliseconds(250)}, Case{2, std::chrono::milliseconds(250)},
                          Case{4, std::chrono::milliseconds(400)}, Case{30, std::chrono::milliseconds(3000)},
                          Case{50, std::chrono::milliseconds(5000)}, Case{86400, std::chrono::milliseconds(5000)}}) {
        EXPECT_EQ(RampJudge::PeriodFor(c.stepSeconds), c.period) << c.stepSeconds;
    }
    ServerMetrics metrics;
    FakeStore store;
    LogFile log;
    RampJudge judge(metrics, store, log.log(), [](std::uint8_t, std::uint16_t, std::size_t, const std::string&) {});
    EXPECT_EQ(judge.JudgeAll(), std::chrono::milliseconds(1000));  // nothing ramps: a look each second
}

}  // namespace
}  // namespace mivora
