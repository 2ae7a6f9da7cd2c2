/*
 * Decides which mirror of a release a poll may be sent to, whether a reported failure is the
 * mirror's or the release's, and how both appear in the metrics. The functions keep no state: the
 * caller passes in the check results, keyed by product and version and then by address. The choice
 * first narrows the mirrors to the usable ones and then lets ChooseMirror pick by identifier. The
 * same check results later excuse a release from download failures on a mirror found not ready.
 */
#include "server/core/mirror_states.h"

#include <cstdio>

#include "server/core/rendezvous.h"
#include "wire/outcome.h"

namespace mivora {

bool MirrorUsable(const MirrorStates& states, std::uint8_t product, const Release& offer, const Mirror& mirror) {
    if (!offer.folder.Known()) return true;
    // A missing version or address counts as not ready, so a newly published release with hashes
    // is offered from nowhere until its first check succeeds.
    const auto version = states.find({product, offer.upgradeVersion});
    if (version == states.end()) return false;
    const auto found = version->second.find(mirror.address);
    return found != version->second.end() && found->second.ready;
}

std::optional<Mirror> ChooseOfferedMirror(const MirrorStates& states, std::uint8_t product, const Release& offer,
                                          std::uint32_t identifier, const std::array<std::uint8_t, 4>& avoid) {
    const bool avoiding = avoid != std::array<std::uint8_t, 4>{};
    if (offer.mirrors.empty()) {
        // One FTP server, as before mirrors: nothing to choose, and nowhere else to send one moving on.
        const Mirror only{offer.ftpAddress, offer.ftpPort, 1};
        if (!MirrorUsable(states, product, offer, only) || (avoiding && only.address == avoid)) return std::nullopt;
        return only;
    }
    // Bit i stands for offer.mirrors[i], and the index that comes back is used on the same list,
    // so the positions must not shift. Three mirrors with the second not ready give binary 101.
    // Mirrors from position kMaxMirrors on get no bit and are not chosen.
    std::uint32_t usable = 0;
    for (std::size_t i = 0; i < offer.mirrors.size() && i < kMaxMirrors; ++i) {
        const Mirror& mirror = offer.mirrors[i];
        if (MirrorUsable(states, product, offer, mirror) && !(avoiding && mirror.address == avoid)) usable |= 1u << i;
    }
    const std::optional<std::size_t> chosen = ChooseMirror(identifier, offer.mirrors, usable);
    if (!chosen) return std::nullopt;
    return offer.mirrors[*chosen];
}

bool HasUsableMirror(const MirrorStates& states, std::uint8_t product, const Release& offer) {
    // Makes a real choice and keeps only whether there was one, so this answer follows the same
    // rules as a poll's. The identifier 0 is arbitrary, and the empty address means none is
    // avoided.
    return ChooseOfferedMirror(states, product, offer, 0, {}).has_value();
}

bool ReportSetAgainstMirror(const PollRequest& poll, const MirrorStates& states) {
    const auto code = static_cast<UpgradeOutcome>(poll.outcome.code);
    // Without an outcome or a named mirror there is nothing to set against one, even when the poll
    // is flagged as moving on.
    if (code == UpgradeOutcome::None || poll.extras.mirrorIp == 0) return false;
    const bool failure =
        code != UpgradeOutcome::Upgraded && code != UpgradeOutcome::Declined && code != UpgradeOutcome::Downloaded;
    // Must come before the narrowing to login and download failures: a flagged report excuses the
    // release for any failure, whatever the checks say.
    if ((poll.extras.flags & kPollFlagMovingOn) != 0) return failure;
    if (code != UpgradeOutcome::FtpLoginFailed && code != UpgradeOutcome::DownloadFailed) return false;
    const auto version = states.find({poll.productId, poll.outcome.upgradeVersion});
    if (version == states.end()) return false;
    // The highest byte comes first, as in the map's keys: 0xC000020B becomes 192.0.2.11.
    const std::array<std::uint8_t, 4> address = {
        static_cast<std::uint8_t>(poll.extras.mirrorIp >> 24), static_cast<std::uint8_t>(poll.extras.mirrorIp >> 16),
        static_cast<std::uint8_t>(poll.extras.mirrorIp >> 8), static_cast<std::uint8_t>(poll.extras.mirrorIp)};
    const auto mirror = version->second.find(address);
    // A mirror without an entry is not excused: only a check that found it not ready moves the
    // blame.
    return mirror != version->second.end() && !mirror->second.ready;
}

void RenderMirrorMetrics(const MirrorMetrics& metrics, std::string& out) {
    if (!metrics.checking) return;
    out +=
        "# HELP mivora_mirror_ready 1 when the last check found the mirror holding the release's published "
        "folder, 0 when not; by product, upgrade version and mirror address.\n"
        "# TYPE mivora_mirror_ready gauge\n";
    for (const auto& [key, mirrors] : metrics.states) {
        for (const auto& [address, check] : mirrors) {
            out += "mivora_mirror_ready{product=\"" + std::to_string(key.first) + "\",version=\"" +
                   std::to_string(key.second) + "\",mirror=\"" + DottedAddress(address) + "\"} " +
                   (check.ready ? "1" : "0") + "\n";
        }
    }
    // Fixed at six decimals, so 2.5 seconds is written as 2.500000.
    char sum[64];
    std::snprintf(sum, sizeof sum, "%.6f", metrics.checkSecondsSum);
    out +=
        "# HELP mivora_mirror_check_seconds How long the mirrors' checks took, from the first connect to the "
        "verdict.\n"
        "# TYPE mivora_mirror_check_seconds summary\n"
        "mivora_mirror_check_seconds_sum " +
        std::string(sum) + "\nmivora_mirror_check_seconds_count " + std::to_string(metrics.checks) + "\n";
    out +=
        "# HELP mivora_mirror_failures_total Failed upgrade attempts reported against a mirror rather than the "
        "release, by product, mirror address and outcome.\n"
        "# TYPE mivora_mirror_failures_total counter\n";
    for (const auto& [key, reports] : metrics.failures) {
        const auto& [product, address, code] = key;
        out += "mivora_mirror_failures_total{product=\"" + std::to_string(product) + "\",mirror=\"" +
               DottedAddress(address) + "\",outcome=\"" + std::string(OutcomeName(code)) + "\"} " +
               std::to_string(reports) + "\n";
    }
}

}  // namespace mivora
