// Ramp control: when a ramp halts and resumes, the words each says, and the interface through which the
// storages keep it (the release row on PostgreSQL, the ramp's state beside the grants in a SQLite file).
//
// Who halts and resumes: the guardrail (the ramp judge, on every server of a fleet), and the maker (with
// `publish --halt`/`--resume`, which changes the PostgreSQL row directly, or asks a SQLite server's admin
// listener, since that server holds its file alone). Whoever stores the change, the server serving it
// changes its own table on the event loop (HaltRamp, ResumeRamp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/core/ramp.h"
#include "server/core/release.h"

namespace mivora {

// The maker's halt at `now`: the step the ramp stays on, and the reason the page and the log show.
struct MakerHalt {
    std::size_t step = 0;
    std::string reason;  // "halted at 5 % by the maker"
};
MakerHalt HaltByTheMaker(const Ramp& ramp, std::int64_t now);

// The guardrail's halt: true, with the step and the reason, when `verdict` halts `ramp` at `now`. A ramp at
// its last step is done: there is nothing left to hold back.
bool HaltByTheGuardrail(const Ramp& ramp, const Verdict& verdict, std::int64_t now, std::size_t& step,
                        std::string& reason);

// "product 16 is halted already: <its reason>"
std::string HaltedAlreadyText(std::uint8_t product, const Ramp& ramp);
// "product 16 is not halted; nothing to resume"
std::string NotHaltedText(std::uint8_t product);
// "product 16, upgrade 8: halted at 5 % by the maker"
std::string HaltedText(std::uint8_t product, std::uint16_t upgradeVersion, const std::string& reason);
// "rollout of product 16, upgrade 8 halted at 5 % by the maker": the log line of a halt stored here.
std::string HaltLogLine(std::uint8_t product, std::uint16_t upgradeVersion, const std::string& reason);
// "product 16, upgrade 8: resumed at 5 %, the step starts anew; the guardrail judges the reports from now on
// (412 earlier ones set aside)"
std::string ResumedText(std::uint8_t product, std::uint16_t upgradeVersion, const Ramp& ramp, std::size_t step,
                        std::uint64_t setAside);

// The ramp of `upgradeVersion` of `product` in `releases` stays at `step`; false, and nothing changed, when
// the product has another release by now or no ramp.
bool HaltRamp(ReleaseTable& releases, std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step,
              const std::string& reason);
// The halted ramp goes on from `step` (kept within its steps), counted anew from `at` (unix seconds); false
// as HaltRamp.
bool ResumeRamp(ReleaseTable& releases, std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step,
                std::int64_t at);

// Where a ramp's halt and resume are stored, and the reports its guardrail judges. One store serves one
// thread; on PostgreSQL each has a connection of its own.
class RampControl {
public:
    virtual ~RampControl() = default;
    // The votes on one release that its ramp's guardrail judges (ramp.h: NetworkVotes): those stored, less
    // those set aside when the maker last resumed it.
    virtual bool ReadRampVotes(std::uint8_t product, std::uint16_t upgradeVersion, RampVotes& votes,
                               std::string& error) = 0;
    // Halts the ramp of `upgradeVersion` of `product` at `step` unless it is halted already (by another
    // server, or the maker) or the product has another release by now; `written` says whether this call
    // halted it.
    virtual bool WriteHalt(std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step,
                           const std::string& reason, bool& written, std::string& error) = 0;
    // True when the maker halts and resumes these ramps through this server's admin listener: the
    // storage is the server's own file, which nothing else may open while it runs. Otherwise the maker
    // changes them with `publish`, and every server hears of it from the database.
    virtual bool ChangedThroughTheServer() const { return false; }
    // Where the releases come from the config file: fills in each ramp's published time (when this store
    // first saw that upgrade version with a ramp; `now` for one seen first now), halt and resume, as kept
    // in the database. Where the database holds the releases, their rows carry all that already.
    virtual bool KeepRampStates(ReleaseTable& /*releases*/, std::int64_t /*now*/, std::string& /*error*/) {
        return true;
    }
    // The maker's resume of a ramp kept here (see KeepRampStates): the halted step starts anew at `now`,
    // and the votes stored so far (`setAside`) are no longer judged. False with `error` set when the
    // ramp is not halted.
    virtual bool WriteResume(std::uint8_t /*product*/, std::uint16_t /*upgradeVersion*/, std::int64_t /*now*/,
                             std::size_t& /*step*/, std::uint64_t& /*setAside*/, std::string& error) {
        error = "ramps kept with the releases are resumed with mivora-updated publish --resume";
        return false;
    }
    // From another thread, when the server stops: ends a statement waiting on the database and fails
    // the calls after it. A storage whose steps are all short needs nothing.
    virtual void CancelStatements() {}
};

}  // namespace mivora
