// The status page's mirror section (server/core/status_page.h).
#include <cstdio>
#include <string>

#include "server/core/mirror_states.h"
#include "server/core/rollout.h"
#include "server/core/status_page.h"

namespace mivora {
namespace {

// Takes a fraction of one, not a percentage: 0.5 becomes "50.0 %".
std::string Percent(double share) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f %%", share * 100);
    return text;
}

// The remainder by 86400 drops the date, so a check from yesterday looks like one from today. 3661
// gives "01:01:01 UTC".
std::string TimeOfDay(std::int64_t unixSeconds) {
    char text[16];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld UTC", static_cast<long long>(unixSeconds % 86400 / 3600),
                  static_cast<long long>(unixSeconds % 3600 / 60), static_cast<long long>(unixSeconds % 60));
    return text;
}

void Cell(std::string& out, const std::string& text, bool number = false) {
    out += number ? "<td class=\"n\">" : "<td>";
    out += EscapeHtml(text);
    out += "</td>";
}

void RenderOffer(const StatusPageInput& input, std::uint8_t product, const Release& offer, bool fallback,
                 std::string& out) {
    const std::vector<Mirror> mirrors = MirrorsOf(offer);
    // Both are needed before a check result can mean anything. Lacking either the folder's hashes
    // or the checker's states, every mirror below is treated as usable and shown as "unchecked".
    const bool checked = offer.folder.Known() && input.mirrorStates.has_value();
    out += "<h3>Product " + std::to_string(product) + ", upgrade " + std::to_string(offer.upgradeVersion) +
           (fallback ? " (the fallback)" : "") + "</h3>\n";
    if (!offer.folder.Known()) {
        out +=
            "<p class=\"note\">Unchecked: published without its signed folder's hashes; every mirror is "
            "offered.</p>\n";
    }
    // The share each gets now: its weight among the mirrors that may be offered.
    double usableWeight = 0;
    // The shares need the total first, so the mirrors are walked twice. With weights 1, 3 and 2
    // and the second not ready, the total is 3 and the shares come out as 33.3 %, 0.0 % and 66.7
    // %.
    for (const Mirror& mirror : mirrors) {
        if (!checked || MirrorUsable(*input.mirrorStates, product, offer, mirror)) usableWeight += mirror.weight;
    }
    out +=
        "<table>\n<tr><th>mirror</th><th>weight</th><th>state</th><th>last check</th><th>share offered</th>"
        "<th>failures reported against it</th></tr>\n";
    for (const Mirror& mirror : mirrors) {
        // Stays null when the version or the address has no entry, which the state column tells
        // apart from a check that failed.
        const MirrorCheck* check = nullptr;
        if (checked) {
            const auto version = input.mirrorStates->find({product, offer.upgradeVersion});
            if (version != input.mirrorStates->end()) {
                const auto found = version->second.find(mirror.address);
                if (found != version->second.end()) check = &found->second;
            }
        }
        // Must agree with MirrorUsable, which decided the total weight above; otherwise the shares
        // would not add up.
        const bool usable = !checked || (check != nullptr && check->ready);
        std::uint64_t failures = 0;
        // Sums over the outcome codes. The key holds no version, so a mirror serving both a
        // release and its fallback shows the same count in both tables.
        for (const auto& [key, reports] : input.mirrorFailures) {
            if (std::get<0>(key) == product && std::get<1>(key) == mirror.address) failures += reports;
        }
        out += usable ? "<tr>" : "<tr class=\"failed\">";
        Cell(out, DottedAddress(mirror.address) + ":" + std::to_string(mirror.port));
        Cell(out, std::to_string(mirror.weight), true);
        Cell(out, !checked           ? std::string("unchecked")
                  : check == nullptr ? std::string("not checked yet: not offered")
                  : check->ready     ? std::string("ready")
                                     : "not ready: " + check->reason);
        Cell(out, check != nullptr ? TimeOfDay(check->checkedAt) : "-");
        // The test for a positive total keeps a usable mirror of weight 0 from dividing by zero.
        Cell(out, usable && usableWeight > 0 ? Percent(mirror.weight / usableWeight) : Percent(0), true);
        Cell(out, std::to_string(failures), true);
        out += "</tr>\n";
    }
    out += "</table>\n";
}

}  // namespace

void RenderMirrors(const StatusPageInput& input, std::string& out) {
    bool any = false;
    for (const auto& [product, release] : input.releases) {
        // A release with fewer than two mirrors and no folder hashes has neither a choice nor a
        // check to show.
        if (MirrorsOf(release).size() < 2 && !release.folder.Known()) continue;
        if (!any) out += "<h2>Mirrors</h2>\n";
        any = true;
        RenderOffer(input, product, release, false, out);
        // The fallback gets its table only while the rollout, as of input.now, leaves some
        // installations on it.
        if (release.fallback && OfferedPercent(release, input.now) < 100) {
            RenderOffer(input, product, *release.fallback, true, out);
        }
    }
    if (!any) return;
    // Counts every entry, including those of products skipped above.
    std::uint64_t setAgainst = 0;
    for (const auto& entry : input.mirrorFailures) setAgainst += entry.second;
    out += "<p class=\"note\">" + std::to_string(setAgainst) +
           " failure report(s) were set against mirrors rather than their release: reports of launchers moving on, "
           "and failures on a mirror a check found not ready since. A mirror that is not ready is offered to "
           "nobody; the share is its weight among the ready ones.</p>\n";
}

}  // namespace mivora
