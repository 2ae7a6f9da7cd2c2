/*
 * Works out which step of a ramp is in force at a given time, reads the ramp options from text,
 * and judges the votes on a release. The functions keep no state of their own: RampShare builds on
 * RampStep, and Judge turns vote rows into a Verdict that VerdictText and HaltReason put into
 * words. Judge only reports; a halt takes effect in RampStep once `halted` and `haltedStep` are
 * set in the ramp.
 */
#include "server/core/ramp.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "wire/outcome.h"

namespace mivora {
namespace {

// A whole number of `text` from `min` to `max`, all digits.
bool ReadWhole(const std::string& text, std::uint64_t max, std::uint64_t& out) {
    // Eighteen digits stay below 2^63, so the loop cannot overflow before the value is compared
    // with `max`. `out` is written only on success.
    if (text.empty() || text.size() > 18) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > max) return false;
    out = value;
    return true;
}

}  // namespace

std::size_t RampStep(const Ramp& ramp, std::int64_t now) {
    if (ramp.steps.empty()) return 0;
    const std::size_t last = ramp.steps.size() - 1;
    // Asked before `resumed`, because a ramp that was resumed and then halted again carries both
    // flags. The clock plays no part here.
    if (ramp.halted) return std::min(ramp.haltedStep, last);
    const std::int64_t start = ramp.resumed ? ramp.resumedAt : ramp.publishedAt;
    const std::size_t first = ramp.resumed ? std::min(ramp.resumedStep, last) : 0;
    // A step length of 0 must also end here, before the division.
    if (now <= start || ramp.stepSeconds <= 0) return first;
    // Whole steps only: with daily steps and 1,5,20,50,100, two days and 5 s give 2, so 20 %.
    // Resumed at step 1, one day later gives 1 + 1, again 20 %.
    const std::int64_t passed = (now - start) / ramp.stepSeconds;
    return passed >= static_cast<std::int64_t>(last - first) ? last : first + static_cast<std::size_t>(passed);
}

std::uint8_t RampShare(const Ramp& ramp, std::int64_t now) {
    // Without steps everything is offered; RampStep's 0 would index an empty vector.
    return ramp.steps.empty() ? 100 : ramp.steps[RampStep(ramp, now)];
}

bool ParseRampSteps(const std::string& text, std::vector<std::uint8_t>& steps, std::string& error) {
    // On failure the steps read before the bad one stay here: 5,5 leaves {5}. Use them only after
    // true.
    steps.clear();
    std::size_t at = 0;
    // `<=` gives an empty text, or the nothing after a trailing comma, a pass of its own, which
    // ReadWhole refuses. After the last entry `at` is text.size() + 1 and the loop ends.
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        std::uint64_t percent = 0;
        if (!ReadWhole(text.substr(at, comma - at), 100, percent) || percent == 0) {
            error = "--ramp " + text + ": expected rising percentages from 1 to 100, such as 1,5,20,50,100";
            return false;
        }
        if (!steps.empty() && percent <= steps.back()) {
            error = "--ramp " + text + ": each step must offer more than the one before";
            return false;
        }
        steps.push_back(static_cast<std::uint8_t>(percent));
        at = comma + 1;
    }
    return true;
}

bool ParseStepLength(const std::string& text, std::int64_t& seconds, std::string& error) {
    std::uint64_t unit = 0;
    switch (text.empty() ? '\0' : text.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: break;
    }
    // The check below asks `unit == 0` first, since the limit divides by it. The limit shrinks as
    // the unit grows, 8784 for h and 366 for d, so count * unit is at most 31622400.
    std::uint64_t count = 0;
    // A year at most: beyond that a ramp is no ramp, and the arithmetic stays far from overflowing.
    if (unit == 0 || !ReadWhole(text.substr(0, text.size() - 1), 366 * 86400 / unit, count) || count == 0) {
        error = "--step " + text + ": expected a whole number of s, m, h or d (at least 1s, at most 366d), such as 24h";
        return false;
    }
    seconds = static_cast<std::int64_t>(count * unit);
    return true;
}

bool ParseShareLimit(const std::string& text, std::uint32_t& basisPoints, std::string& error) {
    const auto refuse = [&] {
        error = "--halt-above " + text + ": expected a share from 0% to 100% with at most two decimals, such as 3%";
        return false;
    };
    if (text.size() < 2 || text.back() != '%') return refuse();
    const std::string number = text.substr(0, text.size() - 1);
    const std::size_t dot = number.find('.');
    std::uint64_t whole = 0;
    std::uint64_t hundredths = 0;
    if (!ReadWhole(number.substr(0, dot), 100, whole)) return refuse();
    if (dot != std::string::npos) {
        const std::string decimals = number.substr(dot + 1);
        if (decimals.empty() || decimals.size() > 2 || !ReadWhole(decimals, 99, hundredths)) return refuse();
        // A single decimal is tenths: 2.5% reads 5, which becomes 50, and the total is 250.
        if (decimals.size() == 1) hundredths *= 10;
    }
    const std::uint64_t total = whole * 100 + hundredths;
    if (total > 10000) return refuse();
    basisPoints = static_cast<std::uint32_t>(total);
    return true;
}

std::string ShareLimitText(std::uint32_t basisPoints) {
    char text[32];
    if (basisPoints % 100 == 0) {
        std::snprintf(text, sizeof text, "%u %%", basisPoints / 100);
    } else if (basisPoints % 10 == 0) {
        std::snprintf(text, sizeof text, "%u.%u %%", basisPoints / 100, basisPoints % 100 / 10);
    } else {
        // The zero in front matters: 205 is 2.05 %, and without it would read 2.5 %.
        std::snprintf(text, sizeof text, "%u.%02u %%", basisPoints / 100, basisPoints % 100);
    }
    return text;
}

// Goes over the votes twice: the first pass sums the verified ones, since that total decides
// whether unmarked votes count; the second gathers counts per network. Weights come last, when
// each network's total is known.
Verdict Judge(const Ramp& ramp, const RampVotes& votes) {
    Verdict verdict;
    std::uint64_t verified = 0;
    for (const NetworkVotes& row : votes) {
        if (row.verified) verified += row.installations;
    }
    verdict.unverifiedCounted = verified < ramp.haltMinReports;
    struct Network {
        std::uint64_t installations = 0;  // verified
        std::uint64_t failed = 0;
        bool unmarked = false;  // the network's one vote without a mark
        bool unmarkedFailed = false;
    };
    std::map<std::uint32_t, Network> networks;
    std::map<std::uint8_t, std::uint64_t> failures;  // by code
    for (const NetworkVotes& row : votes) {
        if (row.installations == 0 || (!row.verified && !verdict.unverifiedCounted)) continue;
        // Rows of zero are skipped above, so each entry made here ends with at least one
        // installation and the share below never divides by zero.
        Network& network = networks[row.network];
        const bool failure = IsFailureOutcome(row.code);
        if (row.verified) {
            network.installations += row.installations;
            if (failure) network.failed += row.installations;
            if (failure) failures[row.code] += row.installations;
        } else if (!network.unmarked || (failure && !network.unmarkedFailed)) {
            // The stores keep one unmarked vote per network; should a round read more than one, the network
            // still counts once, as a failure when any of them failed.
            if (failure) failures[row.code] += 1;
            network.unmarked = true;
            network.unmarkedFailed = network.unmarkedFailed || failure;
        }
    }
    double weighted = 0;
    double weightedFailed = 0;
    for (const auto& entry : networks) {
        const Network& network = entry.second;
        const std::uint64_t installations = network.installations + (network.unmarked ? 1 : 0);
        const std::uint64_t failed = network.failed + (network.unmarkedFailed ? 1 : 0);
        verdict.installations += installations;
        verdict.failed += failed;
        ++verdict.networks;
        if (failed > 0) ++verdict.failingNetworks;
        // A cap of 0 would make every weight 0, and the share 0 whatever failed.
        const std::uint64_t cap = std::max<std::uint32_t>(ramp.networkCap, 1);
        const double weight = static_cast<double>(std::min(installations, cap));
        weighted += weight;
        // With a cap of 5, a thousand successes from one network weigh 5; beside ten networks with
        // 1 failure in 5 each, the share is 10 / 55, about 18.2 %.
        weightedFailed += weight * static_cast<double>(failed) / static_cast<double>(installations);
    }
    std::uint64_t commonest = 0;
    // The map runs in rising code order and the comparison is strict, so a tie keeps the lower
    // code.
    for (const auto& [code, count] : failures) {
        if (count > commonest) {
            commonest = count;
            verdict.commonestFailure = code;
        }
    }
    verdict.failedShare = weighted > 0 ? weightedFailed / weighted : 0;
    verdict.judged = verdict.installations > 0 && verdict.installations >= ramp.haltMinReports;
    // Strictly above: with a 3 % limit, 6 failures among 200 networks of one vote each hold, and 7
    // halt.
    verdict.halt = verdict.judged && verdict.failedShare * 10000.0 > static_cast<double>(ramp.haltAboveBasisPoints) &&
                   verdict.failingNetworks >= ramp.minNetworks;
    return verdict;
}

std::string VerdictText(const Verdict& verdict) {
    char failed[32];
    // The weighted share, which can differ from failed / installations.
    std::snprintf(failed, sizeof failed, "%.1f %%", 100.0 * verdict.failedShare);
    return std::string(failed) + " of " + std::to_string(verdict.installations) +
           (verdict.installations == 1 ? " installation" : " installations") + " failed, from " +
           std::to_string(verdict.failingNetworks) + (verdict.failingNetworks == 1 ? " network" : " networks");
}

std::string HaltReason(const Ramp& ramp, std::size_t step, const Verdict& verdict) {
    const unsigned share = ramp.steps.empty() ? 100 : ramp.steps[std::min(step, ramp.steps.size() - 1)];
    std::string reason = "halted at " + std::to_string(share) + " %: " + VerdictText(verdict);
    if (verdict.commonestFailure != 0) {
        reason += "; most often: " + std::string(OutcomeDescription(verdict.commonestFailure));
    }
    return reason + "; limit " + ShareLimitText(ramp.haltAboveBasisPoints);
}

}  // namespace mivora
