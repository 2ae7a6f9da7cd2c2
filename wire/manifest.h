// The signed list of an upgrade package: which upgrade version it is and, for every file of the
// upgrade folder, its size and SHA-256. The release tool writes it, the launcher checks it before it
// starts anything from the Patch folder. Plain text over plain data: no I/O, no cryptography here.
//
//   mivora-upgrade-manifest 1
//   version <N>
//   file <size> <sha256 lowercase hex> <name>
//   ...
//
// UTF-8, LF after every line (the last one too), no BOM. The manifest's exact bytes are what the
// signature covers, so the parser accepts only the one canonical spelling that FormatManifest writes:
// a manifest that parses formats back to the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mivora {

constexpr std::string_view kManifestFileName = "Upgrade.manifest";
constexpr std::string_view kSignatureFileName = "Upgrade.manifest.sig";
constexpr std::string_view kUpgraderFileName = "Upgrader.exe";

// The update server announces 16-bit upgrade versions.
constexpr uint32_t kMaxManifestVersion = 65535;

// Room for thousands of files; the launcher reads no more than this before it checks the signature.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

struct ManifestEntry {
  std::string name;  // UTF-8, a plain file name of the upgrade folder
  uint64_t size;
  std::array<uint8_t, 32> sha256;
};

struct Manifest {
  uint32_t version;
  std::vector<ManifestEntry> files;  // sorted by name, byte order
};

// Reads a manifest. False (and a one-line reason in *error when error is not null) for anything but
// the canonical form: a malformed or unknown line, bad hex, a number out of range or with leading
// zeros, a missing final LF, more than kMaxManifestBytes, and every failure of ValidateManifest.
bool ParseManifest(std::string_view text, Manifest& out, std::string* error);

// The rules a manifest's content must keep, whoever made it: version in range; every name a plain,
// Windows-safe file name (IsPlainFileName); names strictly sorted by bytes; no two names equal when
// letter case is ignored; neither the manifest's nor the signature's own name listed; Upgrader.exe
// listed. The release tool runs this on a folder's manifest before it signs anything.
bool ValidateManifest(const Manifest& manifest, std::string* error);

// The canonical text of a manifest. It writes the entries in the order given; callers sort first.
std::string FormatManifest(const Manifest& manifest);

// A name that every Windows since XP stores and opens as exactly one file of the folder itself:
// valid UTF-8 of at most 255 UTF-16 units; not empty, "." or ".."; no "/", "\", ":", control
// characters or the other characters Windows refuses (<>"|?*); no leading or trailing blank and no
// trailing dot (Windows silently drops those); no device name such as CON or LPT1 (with or without
// an extension). False with the reason in *why when why is not null.
bool IsPlainFileName(std::string_view name, std::string* why);

// True when Windows would take the two names for the same file. Letter case is folded for ASCII and
// for the Latin-1, Latin Extended-A, Greek and Cyrillic letters; other letters compare as they are.
bool SameFileName(std::string_view a, std::string_view b);

// The entry whose name equals `name` with letter case ignored (as SameFileName), or null.
const ManifestEntry* FindEntry(const Manifest& manifest, std::string_view name);

// A name in double quotes for a one-line message: control bytes are shown as \xNN, long names cut.
std::string QuotedName(std::string_view name);

// Lowercase hex of a digest, as the manifest writes it.
std::string Sha256Hex(const std::array<uint8_t, 32>& digest);

}  // namespace mivora
