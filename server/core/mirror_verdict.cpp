/*
 * Turns what was read from a mirror into nullopt when it matches the release, or else into the
 * first reason it does not. The head files are judged first, by hash, and only when they pass does
 * the parsed manifest reach the caller. The sizes are then held against that manifest, matched to
 * its entries by position. Nothing is kept between calls, so the caller carries the manifest from
 * one step to the next.
 */
#include "server/core/mirror_verdict.h"

#include <charconv>
#include <tuple>
#include <utility>

namespace mivora {
namespace {

std::optional<std::string> JudgeFile(std::string_view name, const std::string& published, const FetchedFile& file) {
    if (published.empty()) return std::nullopt;  // the folder has none: nothing to compare
    if (!file.present) return std::string(name) + " is missing";
    if (file.sha256 != published) return std::string(name) + " differs from the published one";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> JudgeHead(const PublishedFolder& published, const FetchedHead& fetched, Manifest& manifest) {
    if (!fetched.manifest.present) return std::string(kManifestFileName) + " is missing";
    std::string why;
    Manifest read;
    // Parsed before the hashes are compared, so that a mismatch can still name the version the
    // mirror holds. Such a manifest only words the reason and is not handed out.
    const bool parsed = ParseManifest(fetched.manifestText, read, &why);
    if (fetched.manifest.sha256 != published.manifestSha256) {
        // The likely cause, when the text says: an upload half done, or a mirror that did not sync.
        return std::string(kManifestFileName) + " differs from the published one" +
               (parsed ? " (holds upgrade " + std::to_string(read.version) + "?)" : " (not a manifest)");
    }
    if (!parsed) return std::string(kManifestFileName) + " is the published one but cannot be read: " + why;
    // The order decides which reason is given when several files are wrong.
    for (const auto& [name, expected, file] :
         {std::tuple<std::string_view, const std::string&, const FetchedFile&>{
              kSignatureFileName, published.signatureSha256, fetched.signature},
          {kCertificateFileName, published.certificateSha256, fetched.certificate},
          {"Upgrade.deltas", published.deltasSha256, fetched.deltas},
          {"Upgrade.deltas.sig", published.deltasSignatureSha256, fetched.deltasSignature}}) {
        if (std::optional<std::string> reason = JudgeFile(name, expected, file)) return reason;
    }
    // The caller's manifest is left as it was whenever a reason is returned.
    manifest = std::move(read);
    return std::nullopt;
}

std::optional<std::string> JudgeSizes(const Manifest& manifest,
                                      const std::vector<std::optional<std::uint64_t>>& sizes) {
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const ManifestEntry& entry = manifest.files[i];
        // A list shorter than the manifest counts as files missing; sizes beyond the manifest's
        // entries are not looked at.
        if (i >= sizes.size() || !sizes[i]) return entry.name + " is missing";
        if (*sizes[i] != entry.size) {
            return entry.name + ": " + GroupedNumber(*sizes[i]) + " bytes, the manifest says " +
                   GroupedNumber(entry.size);
        }
    }
    return std::nullopt;
}

std::string GroupedNumber(std::uint64_t number) {
    std::string digits = std::to_string(number);
    // Works from the right, so a comma put in does not shift the places still to come: 1048576
    // becomes 1048,576, then 1,048,576.
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::optional<std::uint64_t> ParseSizeReply(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() < 5 || line.substr(0, 4) != "213 ") return std::nullopt;
    const std::string_view digits = line.substr(4);
    std::uint64_t size = 0;
    const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    // from_chars stops at the first character that is no digit: 12ab gives 12 without an error,
    // and only the end check refuses it.
    if (failed != std::errc() || end != digits.data() + digits.size() || size > kMaxManifestFileSize) {
        return std::nullopt;
    }
    return size;
}

}  // namespace mivora
