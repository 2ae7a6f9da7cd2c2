// Whether a mirror holds the published release, judged from what a check read from it: the head files'
// SHA-256 and the manifest's text, then the size of every file the manifest lists. Pure: the checker
// (server/work/mirror_checker.h) does the FTP and the hashing. The reasons are the words the log, the
// status page and the maker read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/mirrors.h"
#include "wire/manifest.h"

namespace mivora {

// One head file as a check fetched it: absent when the server said it has none (550).
struct FetchedFile {
    bool present = false;
    std::string sha256;  // lowercase hex of its bytes
};

struct FetchedHead {
    FetchedFile manifest;
    std::string manifestText;  // its bytes, when present
    FetchedFile signature;
    FetchedFile certificate;
    FetchedFile deltas;
    FetchedFile deltasSignature;
};

// Nullopt when the head files are the published ones, and then `manifest` holds the manifest whose
// files' sizes are checked next; otherwise the reason, such as "Upgrade.manifest differs from the
// published one (holds upgrade 6?)".
std::optional<std::string> JudgeHead(const PublishedFolder& published, const FetchedHead& fetched, Manifest& manifest);

// The size of each file of the manifest as the mirror answered (nullopt: it has no such file), in the
// manifest's order. Nullopt when all match; otherwise the first that does not, such as
// "Data.bin: 1,048,576 bytes, the manifest says 2,097,152".
std::optional<std::string> JudgeSizes(const Manifest& manifest, const std::vector<std::optional<std::uint64_t>>& sizes);

// 2097152 as "2,097,152".
std::string GroupedNumber(std::uint64_t number);

// The size in an FTP "213" reply to SIZE ("213 2097152"); nullopt for any other reply, or a number
// beyond what a manifest may list.
std::optional<std::uint64_t> ParseSizeReply(std::string_view line);

}  // namespace mivora
