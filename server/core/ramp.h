// A rollout that climbs by itself: the share offered steps through the maker's percentages, one step
// per step length, and stops where it is when the release fails more than the maker allows.
//
// The share is worked out from the release's own fields and the clock alone, so every server of a
// fleet offers the same share without talking to the others. Whole seconds throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mivora {

// The bounds of a ramp's network settings, as the config and publish take them.
constexpr std::uint64_t kMaxNetworkCap = 1000000;
constexpr std::uint64_t kMaxMinNetworks = 65536;
constexpr std::uint32_t kDefaultNetworkCap = 5;
constexpr std::uint32_t kDefaultMinNetworks = 5;

struct Ramp {
    std::vector<std::uint8_t> steps;  // rising percentages, 1 to 100
    std::int64_t stepSeconds = 1;
    // The guardrail: halt when at least haltMinReports installations reported and more than
    // haltAboveBasisPoints in 10000 of them failed, each network weighing at most networkCap installations,
    // and the failing installations came from at least minNetworks networks (Judge, below).
    std::uint32_t haltAboveBasisPoints = 10000;
    std::uint64_t haltMinReports = 0;
    std::uint32_t networkCap = kDefaultNetworkCap;
    std::uint32_t minNetworks = kDefaultMinNetworks;
    std::int64_t publishedAt = 0;  // unix seconds
    bool halted = false;
    std::size_t haltedStep = 0;  // the step it stays on while halted
    std::string haltReason;      // the words the status page shows
    // After a resume the steps count from resumedAt, starting at resumedStep.
    bool resumed = false;
    std::int64_t resumedAt = 0;
    std::size_t resumedStep = 0;

    bool operator==(const Ramp& o) const {
        return steps == o.steps && stepSeconds == o.stepSeconds && haltAboveBasisPoints == o.haltAboveBasisPoints &&
               haltMinReports == o.haltMinReports && networkCap == o.networkCap && minNetworks == o.minNetworks &&
               publishedAt == o.publishedAt && halted == o.halted && haltedStep == o.haltedStep &&
               haltReason == o.haltReason && resumed == o.resumed && resumedAt == o.resumedAt &&
               resumedStep == o.resumedStep;
    }
    bool operator!=(const Ramp& o) const { return !(*this == o); }
};

// The index into ramp.steps in force at `now`. A clock set back before the start gives the start's
// step, never an earlier one.
std::size_t RampStep(const Ramp& ramp, std::int64_t now);

// The percentage offered at `now`.
std::uint8_t RampShare(const Ramp& ramp, std::int64_t now);

// "1,5,20,50,100": rising, each from 1 to 100. False with `error` set otherwise.
bool ParseRampSteps(const std::string& text, std::vector<std::uint8_t>& steps, std::string& error);

// "90s", "15m", "24h", "7d": a whole number and its unit, at least one second.
bool ParseStepLength(const std::string& text, std::int64_t& seconds, std::string& error);

// "3%", "2.5%", "0.25%": a share from 0 to 100 with at most two decimals, in hundredths of a percent.
bool ParseShareLimit(const std::string& text, std::uint32_t& basisPoints, std::string& error);

// "3 %", "2.5 %", "0.25 %".
std::string ShareLimitText(std::uint32_t basisPoints);

// How many installations of one source network last reported one outcome about a release: a row of what
// the judge reads. One vote per installation and release, its latest report (an `upgraded` or `downloaded`
// is final). Reports without a mark (launchers that hold no secret) are one vote per network at most.
struct NetworkVotes {
    std::uint32_t network = 0;  // the client's IPv4 /24 (address >> 8); 0 for a client that is not IPv4
    bool verified = true;       // false: the network's one vote from reports without a mark
    std::uint8_t code = 0;      // the outcome (wire/outcome.h)
    std::uint64_t installations = 0;
};
using RampVotes = std::vector<NetworkVotes>;

struct Verdict {
    std::uint64_t installations = 0;    // the votes counted
    std::uint64_t failed = 0;           // of those, failures
    std::uint32_t networks = 0;         // the networks the votes came from
    std::uint32_t failingNetworks = 0;  // the networks with at least one failure
    // The failure share with each network weighing min(its installations, the cap), in 0 to 1.
    double failedShare = 0;
    std::uint8_t commonestFailure = 0;  // 0 when none failed; a tie goes to the lower code
    bool unverifiedCounted = false;     // the votes without a mark counted (verified ones below the minimum)
    bool judged = false;                // at least haltMinReports installations
    bool halt = false;                  // judged, the share above the limit, and from enough networks
};

// Unmarked votes count only while the verified installations are fewer than the ramp's minimum: the guardrail
// is not blind during the release that brings marking launchers, and a forger needs many networks to move it.
Verdict Judge(const Ramp& ramp, const RampVotes& votes);

// "halted at 10 %: 12.0 % of 400 installations failed, from 37 networks; most often: a file did not match
// the manifest; limit 3 %"
std::string HaltReason(const Ramp& ramp, std::size_t step, const Verdict& verdict);

// "12.0 % of 400 installations failed, from 37 networks": the verdict in the words of the halt line.
std::string VerdictText(const Verdict& verdict);

}  // namespace mivora
