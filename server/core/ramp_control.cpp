/*
 * Decides on halts, words them, and applies halts and resumes to the server's table of releases.
 * HaltByTheMaker and HaltByTheGuardrail only work out a step and a reason from the ramp and the
 * time; HaltRamp and ResumeRamp change the table. They do so in place through RampOf, which
 * matches both product and upgrade version, so a late halt cannot touch a newer release.
 */
#include "server/core/ramp_control.h"

#include <algorithm>

namespace mivora {
namespace {

unsigned ShareAt(const Ramp& ramp, std::size_t step) {
    return ramp.steps.empty() ? 100 : ramp.steps[std::min(step, ramp.steps.size() - 1)];
}

// The ramp of that release, or null when the product has another release by now or no ramp.
Ramp* RampOf(ReleaseTable& releases, std::uint8_t product, std::uint16_t upgradeVersion) {
    const auto found = releases.find(product);
    if (found == releases.end() || found->second.upgradeVersion != upgradeVersion || !found->second.ramp) {
        return nullptr;
    }
    return &*found->second.ramp;
}

}  // namespace

MakerHalt HaltByTheMaker(const Ramp& ramp, std::int64_t now) {
    MakerHalt halt;
    halt.step = RampStep(ramp, now);
    halt.reason = "halted at " + std::to_string(ShareAt(ramp, halt.step)) + " % by the maker";
    return halt;
}

bool HaltByTheGuardrail(const Ramp& ramp, const Verdict& verdict, std::int64_t now, std::size_t& step,
                        std::string& reason) {
    const std::size_t at = RampStep(ramp, now);
    // Written as `at + 1` because size() - 1 would wrap round when there are no steps. With four
    // steps, index 2 can halt and index 3 cannot. `step` and `reason` stay untouched on false.
    if (!verdict.halt || at + 1 >= ramp.steps.size()) return false;
    step = at;
    reason = HaltReason(ramp, at, verdict);
    return true;
}

std::string HaltedAlreadyText(std::uint8_t product, const Ramp& ramp) {
    return "product " + std::to_string(product) + " is halted already: " + ramp.haltReason;
}

std::string NotHaltedText(std::uint8_t product) {
    return "product " + std::to_string(product) + " is not halted; nothing to resume";
}

std::string HaltedText(std::uint8_t product, std::uint16_t upgradeVersion, const std::string& reason) {
    return "product " + std::to_string(product) + ", upgrade " + std::to_string(upgradeVersion) + ": " + reason;
}

// No colon before `reason`: it is expected to begin with "halted at", which completes the
// sentence.
std::string HaltLogLine(std::uint8_t product, std::uint16_t upgradeVersion, const std::string& reason) {
    return "rollout of product " + std::to_string(product) + ", upgrade " + std::to_string(upgradeVersion) + " " +
           reason;
}

std::string ResumedText(std::uint8_t product, std::uint16_t upgradeVersion, const Ramp& ramp, std::size_t step,
                        std::uint64_t setAside) {
    return "product " + std::to_string(product) + ", upgrade " + std::to_string(upgradeVersion) + ": resumed at " +
           std::to_string(ShareAt(ramp, step)) +
           " %, the step starts anew; the guardrail judges the reports from now on (" + std::to_string(setAside) +
           " earlier ones set aside)";
}

bool HaltRamp(ReleaseTable& releases, std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step,
              const std::string& reason) {
    Ramp* ramp = RampOf(releases, product, upgradeVersion);
    if (ramp == nullptr) return false;
    // The resume fields are left as they are, since RampStep looks at `halted` first.
    ramp->halted = true;
    ramp->haltedStep = step;
    ramp->haltReason = reason;
    return true;
}

bool ResumeRamp(ReleaseTable& releases, std::uint8_t product, std::uint16_t upgradeVersion, std::size_t step,
                std::int64_t at) {
    Ramp* ramp = RampOf(releases, product, upgradeVersion);
    if (ramp == nullptr) return false;
    ramp->halted = false;
    ramp->haltReason.clear();
    // From here RampStep counts from resumedAt instead of publishedAt. haltedStep keeps its old
    // value, which is not read while `halted` is false.
    ramp->resumed = true;
    ramp->resumedAt = at;
    ramp->resumedStep = std::min(step, ramp->steps.size() - 1);
    return true;
}

}  // namespace mivora
