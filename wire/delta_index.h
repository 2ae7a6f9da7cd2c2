// The signed list of an upgrade package's deltas: for a file of the manifest, a patch that turns an
// older copy of it (the base, named by its size and SHA-256) into the new one. It travels beside the
// manifest as a file of its own, with a signature of its own, so that a launcher that knows nothing of
// deltas reads the folder exactly as before and fetches nothing extra. Plain text over plain data: no
// I/O, no cryptography here.
//
//   mivora-upgrade-deltas 1
//   version <N>
//   delta <target name> <base size> <base sha256> <delta size> <delta sha256> <delta file name>
//   ...
//
// ASCII, LF after every line (the last one too), no BOM, one canonical spelling (as the manifest's):
// an index that parses formats back to the same bytes. Entries are sorted by target name, then base
// SHA-256, bytes order; a target may have several bases (the versions installations may still hold),
// never the same base twice. What a delta produces is judged against the manifest's size and SHA-256
// of the target, never against anything in this file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/manifest.h"

namespace mivora {

constexpr std::string_view kDeltaIndexFileName = "Upgrade.deltas";
constexpr std::string_view kDeltaIndexSignatureFileName = "Upgrade.deltas.sig";

// The launcher reads no more than this before it checks the signature.
constexpr std::size_t kMaxDeltaIndexBytes = 1024 * 1024;

struct DeltaEntry {
    std::string target;  // a file the manifest lists
    uint64_t baseSize = 0;
    std::array<uint8_t, 32> baseSha256{};
    uint64_t deltaSize = 0;
    std::array<uint8_t, 32> deltaSha256{};
    std::string deltaName;  // a plain file name of the upgrade folder, not listed in the manifest
};

struct DeltaIndex {
    uint32_t version = 0;
    std::vector<DeltaEntry> deltas;  // sorted by (target, baseSha256)
};

// Reads an index. False (and a one-line reason in *error when error is not null) for anything but the
// canonical form, and for every failure of ValidateDeltaIndex.
bool ParseDeltaIndex(std::string_view text, DeltaIndex& out, std::string* error);

// The rules an index keeps, whoever made it: version in range; every name plain (IsPlainFileName);
// sizes below 4 GiB; entries strictly sorted; no delta name equal (letter case ignored) to another
// delta's, to a head file's or to the index's own files.
bool ValidateDeltaIndex(const DeltaIndex& index, std::string* error);

// The same, and what it must keep against the manifest it travels with: the same version, every
// target listed there (spelled as there), no base that is the target itself (size and SHA-256), no
// delta name equal (letter case ignored) to a file listed there, and neither of the index's own files
// listed there.
bool ValidateDeltaIndexFor(const DeltaIndex& index, const Manifest& manifest, std::string* error);

// The canonical text. It writes the entries in the order given; callers sort first.
std::string FormatDeltaIndex(const DeltaIndex& index);

}  // namespace mivora
