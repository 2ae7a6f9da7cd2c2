// Whether a download that failed on one FTP mirror is worth another, and when a run stops moving on.
// The update server names one mirror per poll; a launcher whose download failed there in a way
// another server could mend polls again at once, naming the mirror and flagged as moving on, and
// tries the mirror the reply names. The rules are here, over plain facts, so that every one of them
// is read in one place and tested without a server; the polling and the fetching are the workflow's
// (update/launcher_core.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ftp/transfer_bounds.h"
#include "wire/outcome.h"
#include "wire/packet.h"

namespace mivora {

// The most mirrors one run downloads from, the first included.
constexpr std::size_t kMaxMirrorsPerRun = 3;

// After a failed attempt: whether to ask the update server for another mirror, or why not.
enum class MoveAsk {
    Ask,           // the server failed us (login, no answer, a stall, a file short, missing or not as signed)
    NotMendable,   // the package's signature, or this machine (a full disk), is at fault: any mirror fails alike
    Stopped,       // the window was closed
    BudgetSpent,   // too little of the run's time budget is left for another poll and mirror
    MirrorsSpent,  // kMaxMirrorsPerRun mirrors tried
    FileHeld,      // the download walked away from still holds a file the next one would write
};

// `outcome` is what the attempt would be reported as, `bound` the limit that ended it (None when
// none did), `fileHeldBehind` whether the thread it walked away from still holds a file open
// (PackageDownload), `mirrorsTried` how many mirrors this run has downloaded from, and
// `budgetLeftMs` what is left of the run's time budget (RunBudget::LeftMs). A poll may take
// `pollMs` (the exchange's wait): with no more than that left, the next mirror would get no time.
MoveAsk AskForAnotherMirror(UpgradeOutcome outcome, TransferBound bound, bool fileHeldBehind, bool stopped,
                            std::size_t mirrorsTried, uint64_t budgetLeftMs, uint32_t pollMs);

// After the poll flagged as moving on: whether to take the mirror its reply names, or why not.
enum class MoveTake {
    Take,          // a mirror not tried in this run, for the package being fetched
    NoOffer,       // no reply, or one that offers no mirror (an acknowledgement, nothing newer)
    OtherVersion,  // a mirror for another upgrade version (another release): not this run's package
    AlreadyTried,  // the mirror this run already downloaded from (mirrors are told apart by address)
};

// `result` is how the reply was judged, `offeredVersion` and `offeredIp` (host order) what a taken
// reply names, `runVersion` the upgrade version this run fetches, `tried` the addresses tried.
MoveTake TakeOfferedMirror(ReplyResult result, uint32_t offeredVersion, uint32_t offeredIp, uint32_t runVersion,
                           const std::vector<uint32_t>& tried);

// Short words for Launcher.log.
const char* MoveAskText(MoveAsk ask);
const char* MoveTakeText(MoveTake take);

}  // namespace mivora
