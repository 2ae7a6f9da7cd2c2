#include "upgrade/move_on.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mivora {
namespace {

constexpr uint32_t kPollMs = 2000;
constexpr uint64_t kPlenty = 60000;

TEST(MoveOn, AsksForAnotherMirrorOnlyForWhatAnotherServerCouldMend) {
    struct Case {
        const char* what;
        UpgradeOutcome outcome;
        TransferBound bound;
        bool held;  // the thread walked away from still holds a file open
        bool stopped;
        MoveAsk ask;
        std::size_t tried;
        uint64_t budgetLeftMs;
    };
    const Case cases[] = {
        {"login refused", UpgradeOutcome::FtpLoginFailed, TransferBound::None, false, false, MoveAsk::Ask, 1, kPlenty},
        {"no answer to the connect", UpgradeOutcome::FtpLoginFailed, TransferBound::Connect, false, false, MoveAsk::Ask,
         1, kPlenty},
        {"a stall", UpgradeOutcome::DownloadFailed, TransferBound::Silence, false, false, MoveAsk::Ask, 1, kPlenty},
        {"a trickle", UpgradeOutcome::DownloadFailed, TransferBound::Rate, false, false, MoveAsk::Ask, 2, kPlenty},
        {"a file short or missing", UpgradeOutcome::DownloadFailed, TransferBound::None, false, false, MoveAsk::Ask, 1,
         kPlenty},
        {"a file not as the manifest signs it", UpgradeOutcome::RefusedFile, TransferBound::None, false, false,
         MoveAsk::Ask, 2, kPlenty},
        {"signature refused", UpgradeOutcome::RefusedSignature, TransferBound::None, false, false, MoveAsk::NotMendable,
         1, kPlenty},
        {"a full disk", UpgradeOutcome::LocalFileError, TransferBound::None, false, false, MoveAsk::NotMendable, 1,
         kPlenty},
        {"an upgrader refused by its publisher", UpgradeOutcome::RefusedPublisher, TransferBound::None, false, false,
         MoveAsk::NotMendable, 1, kPlenty},
        {"nothing to report", UpgradeOutcome::None, TransferBound::None, false, false, MoveAsk::NotMendable, 1,
         kPlenty},
        {"downloaded", UpgradeOutcome::Downloaded, TransferBound::None, false, false, MoveAsk::NotMendable, 1, kPlenty},
        {"the window closed during a stall", UpgradeOutcome::DownloadFailed, TransferBound::Silence, false, true,
         MoveAsk::Stopped, 1, kPlenty},
        {"the third mirror failed too", UpgradeOutcome::DownloadFailed, TransferBound::None, false, false,
         MoveAsk::MirrorsSpent, 3, kPlenty},
        {"the run's backstop passed", UpgradeOutcome::DownloadFailed, TransferBound::Backstop, false, false,
         MoveAsk::BudgetSpent, 1, kPlenty},
        {"no more than a poll's wait left", UpgradeOutcome::FtpLoginFailed, TransferBound::Connect, false, false,
         MoveAsk::BudgetSpent, 1, kPollMs},
        {"a stall whose thread still holds its file", UpgradeOutcome::DownloadFailed, TransferBound::Silence, true,
         false, MoveAsk::FileHeld, 1, kPlenty},
        {"a connect left behind holds no file", UpgradeOutcome::DownloadFailed, TransferBound::Connect, false, false,
         MoveAsk::Ask, 1, kPlenty},
        {"just over a poll's wait left", UpgradeOutcome::FtpLoginFailed, TransferBound::Connect, false, false,
         MoveAsk::Ask, 1, kPollMs + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AskForAnotherMirror(c.outcome, c.bound, c.held, c.stopped, c.tried, c.budgetLeftMs, kPollMs), c.ask);
    }
}

TEST(MoveOn, TakesOnlyAMirrorNotTriedForTheSamePackage) {
    const uint32_t a = 0x7F000002;  // 127.0.0.2
    const uint32_t b = 0x7F000003;
    const uint32_t c = 0x7F000004;
    struct Case {
        const char* what;
        ReplyResult result;
        uint32_t offeredVersion;
        uint32_t offeredIp;
        MoveTake take;
        std::vector<uint32_t> tried;
    };
    const Case cases[] = {
        {"another mirror", ReplyResult::UpdateTaken, 7, b, MoveTake::Take, {a}},
        {"a third mirror", ReplyResult::UpdateTaken, 7, c, MoveTake::Take, {a, b}},
        {"the same mirror again (a server that knows one)",
         ReplyResult::UpdateTaken,
         7,
         a,
         MoveTake::AlreadyTried,
         {a}},
        {"the first mirror again after the second", ReplyResult::UpdateTaken, 7, a, MoveTake::AlreadyTried, {a, b}},
        {"the fallback release instead", ReplyResult::UpdateTaken, 6, b, MoveTake::OtherVersion, {a}},
        {"a plain acknowledgement", ReplyResult::Acknowledged, 0, 0, MoveTake::NoOffer, {a}},
        {"no reply, or nothing newer", ReplyResult::Rejected, 7, b, MoveTake::NoOffer, {a}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(TakeOfferedMirror(k.result, k.offeredVersion, k.offeredIp, 7, k.tried), k.take);
    }
}

TEST(MoveOn, EveryVerdictHasItsOwnWords) {
    const MoveAsk asks[] = {MoveAsk::Ask,         MoveAsk::NotMendable,  MoveAsk::Stopped,
                            MoveAsk::BudgetSpent, MoveAsk::MirrorsSpent, MoveAsk::FileHeld};
    const MoveTake takes[] = {MoveTake::Take, MoveTake::NoOffer, MoveTake::OtherVersion, MoveTake::AlreadyTried};
    std::vector<std::string> seen;
    for (const MoveAsk ask : asks) seen.emplace_back(MoveAskText(ask));
    for (const MoveTake take : takes) seen.emplace_back(MoveTakeText(take));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_FALSE(seen[i].empty());
        for (std::size_t j = i + 1; j < seen.size(); ++j) EXPECT_NE(seen[i], seen[j]);
    }
}

}  // namespace
}  // namespace mivora
