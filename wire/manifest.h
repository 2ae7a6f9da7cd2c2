// The signed list of an upgrade package: which upgrade version it is and, for every file of the
// upgrade folder, its size and SHA-256. The release tool writes it, the launcher checks it before it
// starts anything from the Patch folder. Plain text over plain data: no I/O, no cryptography here.
//
//   mivora-upgrade-manifest 1
//   version <N>
//   file <size> <sha256 lowercase hex> <name>
//   ...
//
// ASCII, LF after every line (the last one too), no BOM. The manifest's exact bytes are what the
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
// The release key's certificate (wire/certificate.h); like the signature, never listed in the manifest.
constexpr std::string_view kCertificateFileName = "Upgrade.cert";
constexpr std::string_view kUpgraderFileName = "Upgrader.exe";

// The files of the upgrade folder that the manifest does not list and that a download fetches, in
// this order, before anything else: what a package must be checked by before any listed file is
// worth fetching. One the server does not have is simply not fetched; the signature check decides
// whether the package can do without it.
constexpr std::array<std::string_view, 3> kPackageHeadFileNames = {kManifestFileName, kSignatureFileName,
                                                                   kCertificateFileName};

// The update server announces 16-bit upgrade versions.
constexpr uint32_t kMaxManifestVersion = 65535;

// The launcher counts a file's bytes in 32 bits (the size it fetches a file by, the copy steps).
constexpr uint64_t kMaxManifestFileSize = 0xFFFFFFFFu;

// Room for thousands of files; the launcher reads no more than this before it checks the signature.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

struct ManifestEntry {
    std::string name;  // a plain file name of the upgrade folder (IsPlainFileName)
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

// The rules a manifest's content must keep, whoever made it: version in range; every name a plain
// file name (IsPlainFileName); every size below 4 GiB; names strictly sorted by bytes; no two names
// equal when letter case is ignored; none of the manifest's, the signature's or the certificate's own names listed;
// Upgrader.exe listed. The release tool runs this on a folder's manifest before it signs anything.
bool ValidateManifest(const Manifest& manifest, std::string* error);

// The canonical text of a manifest. It writes the entries in the order given; callers sort first.
std::string FormatManifest(const Manifest& manifest);

// A name that survives the whole trip to an installation as exactly one file of the folder itself:
// the FTP listing (WinINet carries names in the ANSI code page, and Wine's listing parser splits a
// name at a blank) and every Windows since XP. Printable ASCII without blanks, at most 255
// characters; not ".", ".."; none of the characters Windows refuses (/\:<>"|?*); no trailing dot
// (Windows silently drops it); no device name such as CON or LPT1 (with or without an extension).
// The launcher applies the same rule to the names an FTP server lists. False with the reason in
// *why when why is not null.
bool IsPlainFileName(std::string_view name, std::string* why);

// True when Windows would take the two names for the same file: ASCII letters compare without case.
bool SameFileName(std::string_view a, std::string_view b);

// The entry whose name equals `name` with letter case ignored (as SameFileName), or null.
const ManifestEntry* FindEntry(const Manifest& manifest, std::string_view name);

// A name in double quotes for a one-line message: control bytes are shown as \xNN, long names cut.
std::string QuotedName(std::string_view name);

// Lowercase hex of a digest, as the manifest writes it.
std::string Sha256Hex(const std::array<uint8_t, 32>& digest);

}  // namespace mivora
