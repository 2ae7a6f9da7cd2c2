/*
 * Converts a delta index between text and DeltaIndex and enforces its rules. ParseDeltaIndex gives
 * the shared line reader a callback that turns each delta line into an entry, then runs
 * ValidateDeltaIndex over the complete list before the caller sees it. ValidateDeltaIndexFor runs
 * the same validation first and then compares the index with a manifest. FormatDeltaIndex checks
 * nothing, so a caller that needs text which parses back must pass a valid index. Checks stop at
 * the first failure.
 */
#include "wire/delta_index.h"

#include <map>
#include <tuple>
#include <utility>

#include "wire/canonical_text.h"

namespace mivora {
namespace {

constexpr std::string_view kHeaderLine = "mivora-upgrade-deltas 1";
constexpr std::string_view kVersionKeyword = "version ";
constexpr std::string_view kDeltaKeyword = "delta ";
constexpr std::size_t kDeltaFields = 6;

// The message is built before the call even when error is null; it is then simply dropped.
void SetError(std::string* error, std::string message) {
    if (error) *error = std::move(message);
}

// "<target> <base size> <base sha256> <delta size> <delta sha256> <delta name>": names hold no
// blank (IsPlainFileName), so the line is exactly six fields split at single blanks.
bool ParseDeltaLine(std::string_view rest, DeltaEntry& entry, std::string& why) {
    // Views into the caller's text, copied into strings or converted before the function returns.
    std::string_view fields[kDeltaFields];
    for (std::size_t i = 0; i < kDeltaFields; ++i) {
        // The last field takes all that is left, so a seventh word ends up in the delta name,
        // where IsPlainFileName refuses the blank. A doubled blank gives an empty field: in
        // "Game.dll  100" the base size is empty and fails as a number.
        const std::size_t end = i + 1 < kDeltaFields ? rest.find(' ') : rest.size();
        if (end == std::string_view::npos) {
            why = "expected \"delta <target> <base size> <base sha256> <delta size> <delta sha256> <delta name>\"";
            return false;
        }
        fields[i] = rest.substr(0, end);
        // Skips the field and its blank. No blank follows the last field, and removing end + 1
        // there would run past the end of the view.
        rest.remove_prefix(i + 1 < kDeltaFields ? end + 1 : end);
    }
    entry.target = std::string(fields[0]);
    // Only the spelling and the 64-bit range are checked here. 4294967296 passes and is refused
    // later by ValidateDeltaIndex, which also covers indexes that were never text.
    if (!ParseCanonicalDecimal(fields[1], UINT64_MAX, entry.baseSize)) {
        why = "base size " + QuotedName(fields[1]) + " is not a decimal number below 2^64";
        return false;
    }
    if (!ParseLowercaseHex(fields[2], entry.baseSha256)) {
        why = "base SHA-256 " + QuotedName(fields[2]) + " is not 64 lowercase hex digits";
        return false;
    }
    if (!ParseCanonicalDecimal(fields[3], UINT64_MAX, entry.deltaSize)) {
        why = "delta size " + QuotedName(fields[3]) + " is not a decimal number below 2^64";
        return false;
    }
    if (!ParseLowercaseHex(fields[4], entry.deltaSha256)) {
        why = "delta SHA-256 " + QuotedName(fields[4]) + " is not 64 lowercase hex digits";
        return false;
    }
    entry.deltaName = std::string(fields[5]);
    return true;
}

// Letter case is ignored, so "upgrade.MANIFEST" counts as the manifest's own name.
bool IsKeptName(std::string_view name) {
    for (std::string_view kept : kPackageHeadFileNames) {
        if (SameFileName(name, kept)) return true;
    }
    return SameFileName(name, kDeltaIndexFileName) || SameFileName(name, kDeltaIndexSignatureFileName);
}

}  // namespace

bool ValidateDeltaIndex(const DeltaIndex& index, std::string* error) {
    if (index.version > kMaxManifestVersion) {
        SetError(error, "version " + std::to_string(index.version) + " is out of range 0..65535");
        return false;
    }
    // The pointers refer to strings inside index, which outlives the map and does not change
    // meanwhile.
    std::map<std::string, const std::string*> deltaNames;  // folded name -> the name as written
    for (std::size_t i = 0; i < index.deltas.size(); ++i) {
        const DeltaEntry& entry = index.deltas[i];
        const std::string label = "delta " + QuotedName(entry.deltaName) + " of " + QuotedName(entry.target) + ": ";
        std::string why;
        if (!IsPlainFileName(entry.target, &why)) {
            SetError(error, label + "target " + std::move(why));
            return false;
        }
        if (!IsPlainFileName(entry.deltaName, &why)) {
            SetError(error, label + why);
            return false;
        }
        if (entry.baseSize > kMaxManifestFileSize || entry.deltaSize > kMaxManifestFileSize) {
            SetError(error, label + "a size is 4 GiB or more (the launcher counts a file's bytes in 32 bits)");
            return false;
        }
        if (IsKeptName(entry.deltaName)) {
            SetError(error, label + "name is kept for the manifest, the certificate and the delta index");
            return false;
        }
        if (i > 0) {
            const DeltaEntry& previous = index.deltas[i - 1];
            // Comparing neighbours is enough: if each pair is strictly below the next, the whole
            // list is sorted and no pair occurs twice. Equality also lands here and gets its own
            // message.
            if (std::tie(previous.target, previous.baseSha256) >= std::tie(entry.target, entry.baseSha256)) {
                SetError(error, label + (previous.target == entry.target && previous.baseSha256 == entry.baseSha256
                                             ? "the same base listed twice for one target"
                                             : "out of order (sorted by target, then base SHA-256)"));
                return false;
            }
        }
        // Entries are sorted by target and base, so clashing delta names need not be neighbours;
        // hence the map. On a clash emplace keeps the earlier entry, and the message can show both
        // spellings.
        const auto [it, inserted] = deltaNames.emplace(FoldedName(entry.deltaName), &entry.deltaName);
        if (!inserted) {
            SetError(error, "deltas " + QuotedName(*it->second) + " and " + QuotedName(entry.deltaName) +
                                " are one file on Windows (names equal when letter case is ignored)");
            return false;
        }
    }
    return true;
}

bool ValidateDeltaIndexFor(const DeltaIndex& index, const Manifest& manifest, std::string* error) {
    if (!ValidateDeltaIndex(index, error)) return false;
    if (index.version != manifest.version) {
        SetError(error, "version " + std::to_string(index.version) + " is not the manifest's " +
                            std::to_string(manifest.version));
        return false;
    }
    for (std::string_view own : {kDeltaIndexFileName, kDeltaIndexSignatureFileName}) {
        if (FindEntry(manifest, own)) {
            SetError(error, "the manifest lists " + QuotedName(own) + ", the delta index's own file");
            return false;
        }
    }
    for (const DeltaEntry& entry : index.deltas) {
        const std::string label = "delta " + QuotedName(entry.deltaName) + " of " + QuotedName(entry.target) + ": ";
        const ManifestEntry* target = FindEntry(manifest, entry.target);
        // The lookup can find a name in other letter case, so the exact comparison is still
        // needed: "GAME.dll" does not stand for a listed "Game.dll".
        if (!target || target->name != entry.target) {
            SetError(error, label + "the manifest does not list the target");
            return false;
        }
        // Size and hash must both match; the same hash with another size is let through.
        if (target->size == entry.baseSize && target->sha256 == entry.baseSha256) {
            SetError(error, label + "the base is the target itself");
            return false;
        }
        if (FindEntry(manifest, entry.deltaName)) {
            SetError(error, label + "the manifest lists a file of that name");
            return false;
        }
    }
    return true;
}

bool ParseDeltaIndex(std::string_view text, DeltaIndex& out, std::string* error) {
    // Everything is collected here and moved to out only at the end, so a failed parse leaves the
    // caller's index as it was.
    DeltaIndex parsed{};
    auto parseEntry = [&parsed](std::string_view rest, std::string& why) {
        DeltaEntry entry{};
        if (!ParseDeltaLine(rest, entry, why)) return false;
        parsed.deltas.push_back(std::move(entry));
        return true;
    };
    if (!ParseVersionedLines(text, "delta index", kMaxDeltaIndexBytes, kHeaderLine, kDeltaKeyword, parsed.version,
                             parseEntry, error))
        return false;
    if (!ValidateDeltaIndex(parsed, error)) return false;
    out = std::move(parsed);
    return true;
}

std::string FormatDeltaIndex(const DeltaIndex& index) {
    std::string text;
    text += kHeaderLine;
    text += '\n';
    text += kVersionKeyword;
    text += std::to_string(index.version);
    text += '\n';
    for (const DeltaEntry& entry : index.deltas) {
        text += kDeltaKeyword;
        text += entry.target;
        text += ' ';
        // std::to_string writes no leading zeros, the spelling the parser demands.
        text += std::to_string(entry.baseSize);
        text += ' ';
        text += Sha256Hex(entry.baseSha256);
        text += ' ';
        text += std::to_string(entry.deltaSize);
        text += ' ';
        text += Sha256Hex(entry.deltaSha256);
        text += ' ';
        text += entry.deltaName;
        // The last line gets its LF too; without it the text would not parse.
        text += '\n';
    }
    return text;
}

}  // namespace mivora
