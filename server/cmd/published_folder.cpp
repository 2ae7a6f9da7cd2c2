/*
 * Checks the head files of a signed release folder and collects their SHA-256 hashes for the
 * upgrade being published. The manifest comes first: it must parse and carry the expected version.
 * The other four files are then hashed through a table that pairs file names with result fields. A
 * missing one leaves its field empty, and which of them may be absent is decided after that loop.
 * The caller's result is assigned last, so a refusal leaves it untouched.
 */
#include "server/cmd/published_folder.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "server/work/digest.h"
#include "wire/delta_index.h"
#include "wire/manifest.h"

namespace mivora {
namespace {

// Missing is kept apart from Failed because the caller decides whether absence matters; it leaves
// `error` unset.
enum class Read { Ok, Missing, Failed };

// The whole file when it is at most `limit` bytes.
Read ReadSmallFile(const std::string& path, std::size_t limit, std::string& bytes, std::string& error) {
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(path, code);
    if (status.type() == std::filesystem::file_type::not_found) return Read::Missing;
    if (status.type() != std::filesystem::file_type::regular) {
        error = path + " is not a file" + (code ? ": " + code.message() : "");
        return Read::Failed;
    }
    // Checked before reading, so an oversized file is refused without being loaded. If the size
    // cannot be had, file_size returns the largest value and the file is refused here too.
    if (std::filesystem::file_size(path, code) > limit) {
        error = path + " is larger than " + std::to_string(limit) + " bytes";
        return Read::Failed;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path;
        return Read::Failed;
    }
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) {
        error = "cannot read " + path;
        return Read::Failed;
    }
    // The file may have grown since its size was taken.
    if (bytes.size() > limit) {
        error = path + " is larger than " + std::to_string(limit) + " bytes";
        return Read::Failed;
    }
    return Read::Ok;
}

}  // namespace

bool ReadPublishedFolder(const std::string& folder, std::uint16_t upgradeVersion, PublishedFolder& published,
                         std::string& error) {
    const auto path = [&folder](std::string_view name) { return folder + "/" + std::string(name); };
    PublishedFolder read;
    std::string bytes;
    switch (ReadSmallFile(path(kManifestFileName), kMaxManifestBytes, bytes, error)) {
        case Read::Ok: break;
        case Read::Missing: error = path(kManifestFileName) + " is missing: is this a signed folder?"; return false;
        case Read::Failed: return false;
    }
    Manifest manifest;
    std::string why;
    if (!ParseManifest(bytes, manifest, &why)) {
        error = path(kManifestFileName) + ": " + why;
        return false;
    }
    if (manifest.version != upgradeVersion) {
        error = path(kManifestFileName) + " is upgrade " + std::to_string(manifest.version) + ", not " +
                std::to_string(upgradeVersion);
        return false;
    }
    // Hashed now because the loop below reuses `bytes`.
    read.manifestSha256 = Sha256HexOf(bytes);
    // A signature, certificate or index is a few kilobytes; the bound only refuses a wrong file.
    constexpr std::size_t kHeadFileLimit = 1024 * 1024;
    const std::pair<std::string_view, std::string PublishedFolder::*> others[] = {
        {kSignatureFileName, &PublishedFolder::signatureSha256},
        {kCertificateFileName, &PublishedFolder::certificateSha256},
        {kDeltaIndexFileName, &PublishedFolder::deltasSha256},
        {kDeltaIndexSignatureFileName, &PublishedFolder::deltasSignatureSha256},
    };
    for (const auto& [name, field] : others) {
        switch (ReadSmallFile(path(name), kHeadFileLimit, bytes, error)) {
            case Read::Ok: read.*field = Sha256HexOf(bytes); break;
            case Read::Missing: break;
            case Read::Failed: return false;
        }
    }
    // Empty can only mean missing: even a file of no bytes has a 64-digit hash.
    if (read.signatureSha256.empty()) {
        error = path(kSignatureFileName) + " is missing: sign the folder first (mivora-release sign)";
        return false;
    }
    // Both or neither may be present; the certificate may be absent on its own.
    if (read.deltasSha256.empty() != read.deltasSignatureSha256.empty()) {
        error = folder + ": " + std::string(kDeltaIndexFileName) + " and " + std::string(kDeltaIndexSignatureFileName) +
                " go together";
        return false;
    }
    published = read;
    return true;
}

}  // namespace mivora
