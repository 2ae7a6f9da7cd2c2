// What the mirror checker reads from a mirror (server/core/mirror_verdict.h): an FTP reply line to SIZE
// and the manifest, judged against the published one.
//
// Input: the first line (up to and including the first LF) is a reply to SIZE; the rest is the
// manifest's text, taken as the published one. The sizes each listed file is answered with are the
// manifest's own, except the one at index (first byte of the input) % (files + 1), which is one byte
// more; index == files: all match.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "server/core/mirror_verdict.h"

namespace mivora {
namespace {

void CheckSizeReply(std::string_view line) {
    const std::optional<std::uint64_t> size = ParseSizeReply(line);
    if (!size) return;
    // Only "213 " and the decimal digits of a size a manifest may list, then line ends.
    FUZZ_CHECK(line.substr(0, 4) == "213 ");
    FUZZ_CHECK(*size <= kMaxManifestFileSize);
    std::string_view rest = line.substr(4);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    FUZZ_CHECK(!rest.empty());
    for (const char c : rest) FUZZ_CHECK(c >= '0' && c <= '9');
    std::string digits = std::to_string(*size);
    FUZZ_CHECK(rest.size() >= digits.size());
    FUZZ_CHECK(rest.substr(rest.size() - digits.size()) == digits);
}

void CheckVerdict(std::string_view text, std::uint8_t pick) {
    const std::string digest(64, 'a');
    PublishedFolder published{digest, digest, "", "", ""};
    FetchedHead head;
    head.manifest = {true, digest};
    head.manifestText = std::string(text);
    head.signature = {true, digest};
    Manifest manifest{0, {}};
    const std::optional<std::string> reason = JudgeHead(published, head, manifest);
    Manifest parsed{0, {}};
    const bool parses = ParseManifest(text, parsed, nullptr);
    // The published manifest is judged by what the launcher reads: it passes exactly when it parses.
    FUZZ_CHECK(reason.has_value() == !parses);
    if (!parses) return;
    FUZZ_CHECK(manifest.files.size() == parsed.files.size());
    std::vector<std::optional<std::uint64_t>> sizes;
    const std::size_t wrong = pick % (manifest.files.size() + 1);
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        sizes.push_back(manifest.files[i].size + (i == wrong ? 1 : 0));
    }
    const std::optional<std::string> sizeReason = JudgeSizes(manifest, sizes);
    FUZZ_CHECK(sizeReason.has_value() == (wrong < manifest.files.size()));
    if (sizeReason) FUZZ_CHECK(sizeReason->rfind(manifest.files[wrong].name + ": ", 0) == 0);
}

}  // namespace
}  // namespace mivora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find('\n');
    const std::string_view line = end == std::string_view::npos ? input : input.substr(0, end + 1);
    mivora::CheckSizeReply(line);
    mivora::CheckVerdict(input.substr(line.size()), size > 0 ? data[0] : 0);
    return 0;
}
