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

struct Ramp {
    std::vector<std::uint8_t> steps;  // rising percentages, 1 to 100
    std::int64_t stepSeconds = 1;
    // The guardrail: halt when at least haltMinReports reports came and more than haltAboveBasisPoints
    // in 10000 of them failed.
    std::uint32_t haltAboveBasisPoints = 10000;
    std::uint64_t haltMinReports = 0;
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
               haltMinReports == o.haltMinReports && publishedAt == o.publishedAt && halted == o.halted &&
               haltedStep == o.haltedStep && haltReason == o.haltReason && resumed == o.resumed &&
               resumedAt == o.resumedAt && resumedStep == o.resumedStep;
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

// The reports of one release by outcome code, as the guardrail judges them.
using OutcomeTally = std::map<std::uint8_t, std::uint64_t>;

struct Verdict {
    std::uint64_t reports = 0;
    std::uint64_t failures = 0;
    std::uint8_t commonestFailure = 0;  // 0 when none failed; a tie goes to the lower code
    bool judged = false;                // at least haltMinReports reports
    bool halt = false;                  // judged, and the failure share above the limit
};

Verdict Judge(const Ramp& ramp, const OutcomeTally& tally);

// "halted at 5 %: 7.2 % of 412 reports failed, most often: a file did not match the manifest; limit 3 %"
std::string HaltReason(const Ramp& ramp, std::size_t step, const Verdict& verdict);

}  // namespace mivora
