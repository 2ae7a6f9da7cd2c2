// The delta index (wire/delta_index.h), read two ways from the same bytes, as fuzz_manifest reads the
// manifest.
//
// As text: whatever ParseDeltaIndex accepts must be valid and format back to the very bytes (its
// signature covers them); what it refuses gets a one-line reason and leaves the output alone.
// As a DeltaIndex built field by field (and a manifest beside it): whatever ValidateDeltaIndex accepts
// comes back unchanged through FormatDeltaIndex and ParseDeltaIndex, whatever it refuses does not
// parse back (while no name holds a line feed); what ValidateDeltaIndexFor accepts keeps its rules
// against that manifest.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "wire/delta_index.h"

namespace mivora {
namespace {

// Entries are compared in order and on all six fields. The counts are compared first, so
// b.deltas[i] is in range whenever a.deltas[i] is.
bool SameIndex(const DeltaIndex& a, const DeltaIndex& b) {
    if (a.version != b.version || a.deltas.size() != b.deltas.size()) return false;
    for (std::size_t i = 0; i < a.deltas.size(); ++i) {
        const DeltaEntry& x = a.deltas[i];
        const DeltaEntry& y = b.deltas[i];
        if (std::tie(x.target, x.baseSize, x.baseSha256, x.deltaSize, x.deltaSha256, x.deltaName) !=
            std::tie(y.target, y.baseSize, y.baseSha256, y.deltaSize, y.deltaSha256, y.deltaName)) {
            return false;
        }
    }
    return true;
}

// Holds a version and an entry that a default DeltaIndex lacks, so a parser that clears or partly
// fills its output before it refuses is caught by SameIndex.
DeltaIndex Untouched() {
    DeltaIndex index;
    index.version = 0xDEADBEEF;
    index.deltas.push_back(DeltaEntry{"untouched", 1, {}, 2, {}, "untouched.delta"});
    return index;
}

// Runs on an index parsed from raw input and on one parsed back from FuzzFields. The first check
// means an accepted index has just one spelling: a text with other spacing or digits for the same
// values must be refused.
void CheckParsed(const DeltaIndex& index, std::string_view text) {
    FUZZ_CHECK(FormatDeltaIndex(index) == text);
    std::string error;
    FUZZ_CHECK(ValidateDeltaIndex(index, &error));
    FUZZ_CHECK(index.version <= kMaxManifestVersion);
    for (std::size_t i = 0; i < index.deltas.size(); ++i) {
        const DeltaEntry& entry = index.deltas[i];
        FUZZ_CHECK(IsPlainFileName(entry.target, nullptr) && IsPlainFileName(entry.deltaName, nullptr));
        FUZZ_CHECK(entry.baseSize <= kMaxManifestFileSize && entry.deltaSize <= kMaxManifestFileSize);
        // A delta may not take the name of one of the package's own files. Only deltaName is held
        // to this here, not target.
        for (std::string_view kept : {kManifestFileName, kSignatureFileName, kCertificateFileName, kDeltaIndexFileName,
                                      kDeltaIndexSignatureFileName}) {
            FUZZ_CHECK(!SameFileName(entry.deltaName, kept));
        }
        if (i > 0) {
            const DeltaEntry& previous = index.deltas[i - 1];
            // Strictly ascending by target, then base digest. One target may have several bases,
            // but the same pair twice fails: "Game.dll" with digests starting 0 then 1 passes, 1
            // then 0 or 1 then 1 does not.
            FUZZ_CHECK(std::tie(previous.target, previous.baseSha256) < std::tie(entry.target, entry.baseSha256));
        }
        // The order above is by target and says nothing of delta names, so equal ones need not be
        // neighbours and each is compared with all before it.
        for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(!SameFileName(index.deltas[j].deltaName, entry.deltaName));
    }
}

// The list mixes plain names, pairs that differ only in letter case, reserved names and malformed
// ones. Free strings run to 300 bytes, past the 255 a plain name may have.
std::string SomeName(FuzzedDataProvider& in) {
    static const char* const kNames[] = {
        "Game.dll",
        "game.DLL",
        "Upgrader.exe",
        "Upgrade.deltas",
        "upgrade.deltas.sig",
        "Upgrade.manifest",
        "Upgrade.cert",
        "Game.dll.0123456789abcdef.bsdiff",
        "a",
        "A",
        "..",
        "con.txt",
        "a b",
        "a.",
    };
    // The range includes both ends, hence the size less one.
    if (in.ConsumeBool()) return kNames[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)];
    return in.ConsumeRandomLengthString(300);
}

std::array<uint8_t, 32> SomeDigest(FuzzedDataProvider& in) {
    std::array<uint8_t, 32> digest{};
    // Few distinct digests, so that equal and ordered bases turn up.
    digest[0] = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    // This draw replaces all 32 bytes, the first one too. Without it only four digests are
    // possible.
    if (in.ConsumeBool()) {
        for (uint8_t& byte : digest) byte = in.ConsumeIntegral<uint8_t>();
    }
    return digest;
}

// The narrow range ends one past the limit, so both sides of that boundary can be drawn; the other
// half covers all 64 bits.
uint64_t SomeSize(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, kMaxManifestFileSize + 1)
                            : in.ConsumeIntegral<uint64_t>();
}

void FuzzFields(FuzzedDataProvider& in) {
    DeltaIndex index;
    index.version = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, kMaxManifestVersion + 1)
                                     : in.ConsumeIntegral<uint32_t>();
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 5);
    for (std::size_t i = 0; i < count; ++i) {
        DeltaEntry entry;
        entry.target = SomeName(in);
        entry.baseSize = SomeSize(in);
        entry.baseSha256 = SomeDigest(in);
        entry.deltaSize = SomeSize(in);
        entry.deltaSha256 = SomeDigest(in);
        entry.deltaName = SomeName(in);
        index.deltas.push_back(std::move(entry));
    }
    // Sorts by the same key as CheckParsed. Duplicates stay in, so a sorted index can still be
    // refused.
    if (in.ConsumeBool()) {
        std::sort(index.deltas.begin(), index.deltas.end(), [](const DeltaEntry& a, const DeltaEntry& b) {
            return std::tie(a.target, a.baseSha256) < std::tie(b.target, b.baseSha256);
        });
    }
    Manifest manifest{};
    // Two versions drawn apart would seldom be equal, and the checks past the version rule would
    // hardly be reached.
    manifest.version = in.ConsumeBool() ? index.version : in.ConsumeIntegral<uint32_t>();
    const std::size_t files = in.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t i = 0; i < files; ++i) {
        // This list is neither sorted nor validated. Small sizes and few digests let a listed file
        // equal an entry's base.
        manifest.files.push_back({SomeName(in), in.ConsumeIntegralInRange<uint64_t>(0, 3), SomeDigest(in)});
    }

    std::string validateError;
    const bool valid = ValidateDeltaIndex(index, &validateError);
    if (!valid) fuzz::CheckOneLine(validateError);
    // Formatted even when invalid, so that the parser can be shown to refuse it too.
    const std::string text = FormatDeltaIndex(index);
    DeltaIndex back = Untouched();
    std::string parseError;
    const bool parsed = ParseDeltaIndex(text, back, &parseError);
    if (valid) {
        FUZZ_CHECK(parsed);
        FUZZ_CHECK(SameIndex(back, index));
        CheckParsed(back, text);
    } else {
        // A line feed in a name splits its line in two, and the result could be read as a
        // different, valid index; then a successful parse proves nothing.
        const bool linesKept = std::none_of(index.deltas.begin(), index.deltas.end(), [](const DeltaEntry& e) {
            return e.target.find('\n') != std::string::npos || e.deltaName.find('\n') != std::string::npos;
        });
        if (linesKept) FUZZ_CHECK(!parsed);
    }

    std::string forError;
    if (ValidateDeltaIndexFor(index, manifest, &forError)) {
        FUZZ_CHECK(valid && index.version == manifest.version);
        FUZZ_CHECK(!FindEntry(manifest, kDeltaIndexFileName) && !FindEntry(manifest, kDeltaIndexSignatureFileName));
        for (const DeltaEntry& entry : index.deltas) {
            const ManifestEntry* target = FindEntry(manifest, entry.target);
            // FindEntry ignores letter case, so the second half asks for the exact spelling: a
            // manifest listing "game.DLL" does not serve a target "Game.dll".
            FUZZ_CHECK(target && target->name == entry.target);
            // A base that already equals the new file needs no delta. A difference in size or in
            // digest is enough.
            FUZZ_CHECK(target->size != entry.baseSize || target->sha256 != entry.baseSha256);
            FUZZ_CHECK(!FindEntry(manifest, entry.deltaName));
        }
    } else {
        fuzz::CheckOneLine(forError);
    }
}

}  // namespace
}  // namespace mivora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    mivora::fuzz::CheckParseOrRefuse(text, mivora::Untouched(), mivora::ParseDeltaIndex, mivora::CheckParsed,
                                     mivora::SameIndex);
    // Starts again on the whole input, whatever the text reading made of it. Once the bytes run
    // out it yields zeros, range minimums and empty strings, so short inputs still build an index.
    FuzzedDataProvider in(data, size);
    mivora::FuzzFields(in);
    return 0;
}
