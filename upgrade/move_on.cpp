#include "upgrade/move_on.h"

#include <algorithm>

namespace mivora {

namespace {

// What another FTP server could mend: the one that answered us did not deliver what the signed
// manifest names. A refused signature (a stale or forged package signs the same on every mirror
// the server vouches for), a local file error and the outcomes of the question are not.
bool AnotherServerCouldMend(UpgradeOutcome outcome) {
    switch (outcome) {
        case UpgradeOutcome::FtpLoginFailed:
        case UpgradeOutcome::DownloadFailed:
        case UpgradeOutcome::RefusedFile: return true;
        default: return false;
    }
}

}  // namespace

MoveAsk AskForAnotherMirror(UpgradeOutcome outcome, TransferBound bound, bool fileHeldBehind, bool stopped,
                            std::size_t mirrorsTried, uint64_t budgetLeftMs, uint32_t pollMs) {
    if (stopped) return MoveAsk::Stopped;
    if (!AnotherServerCouldMend(outcome)) return MoveAsk::NotMendable;
    if (mirrorsTried >= kMaxMirrorsPerRun) return MoveAsk::MirrorsSpent;
    // The next download would find that file locked: a local file error, and a box, for nothing.
    if (fileHeldBehind) return MoveAsk::FileHeld;
    // The backstop is the run's, not the mirror's: once it passed, the user has waited enough.
    if (bound == TransferBound::Backstop || budgetLeftMs <= pollMs) return MoveAsk::BudgetSpent;
    return MoveAsk::Ask;
}

MoveTake TakeOfferedMirror(ReplyResult result, uint32_t offeredVersion, uint32_t offeredIp, uint32_t runVersion,
                           const std::vector<uint32_t>& tried) {
    if (result != ReplyResult::UpdateTaken) return MoveTake::NoOffer;
    if (offeredVersion != runVersion) return MoveTake::OtherVersion;
    if (std::find(tried.begin(), tried.end(), offeredIp) != tried.end()) return MoveTake::AlreadyTried;
    return MoveTake::Take;
}

const char* MoveAskText(MoveAsk ask) {
    switch (ask) {
        case MoveAsk::Ask: return "another mirror could mend it";
        case MoveAsk::NotMendable: return "another mirror cannot mend it";
        case MoveAsk::Stopped: return "the window was closed";
        case MoveAsk::BudgetSpent: return "the run's time budget is spent";
        case MoveAsk::MirrorsSpent: return "three mirrors tried in this run";
        case MoveAsk::FileHeld: return "the download left behind still holds a file the next would write";
    }
    return "";
}

const char* MoveTakeText(MoveTake take) {
    switch (take) {
        case MoveTake::Take: return "a mirror not tried in this run";
        case MoveTake::NoOffer: return "no mirror offered";
        case MoveTake::OtherVersion: return "a mirror of another upgrade version offered";
        case MoveTake::AlreadyTried: return "offered a mirror already tried in this run";
    }
    return "";
}

}  // namespace mivora
