// Binary deltas for an upgrade folder: made by Debian's bsdiff (run as a program, found on PATH)
// from the same file in the released folders installations may still hold, and checked by applying
// them with the launcher's own apply (delta/delta_apply.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mivora {

// A delta is kept only when it is at most this share of the whole file (in percent): below that, the
// bytes saved are worth a second file on the server and an apply on the installation.
constexpr uint64_t kMaxDeltaPercent = 50;

// "<target>.<first 16 hex digits of the base's SHA-256>.bsdiff".
std::string DeltaFileName(const std::string& target, const std::array<uint8_t, 32>& baseSha256);

// Whether a name has the form DeltaFileName gives (whatever the target).
bool LooksLikeDeltaName(const std::string& name);

// The bsdiff program in an absolute folder of PATH (relative entries, "." among them, are passed
// over), or false with a reason that says how to get it.
bool FindBsdiff(std::string& path, std::string* error);

// Runs bsdiff from the open base to the open target (each read from where the descriptor points at
// the files the caller checked, never by a name that could be swapped). A patch larger than
// maxBytes is not read: tooLarge is set and patch left empty.
bool RunBsdiff(const std::string& bsdiff, int baseFd, int targetFd, uint64_t maxBytes, std::string& patch,
               bool& tooLarge, std::string* error);

// Applies the patch to the base as the launcher would, and gives the result's size and SHA-256.
// False with the reason when the apply fails.
bool ApplyDeltaToDigest(int patchFd, int baseFd, uint64_t expectedSize, uint64_t& size, std::array<uint8_t, 32>& digest,
                        std::string* error);

// The same for a patch held in memory (what RunBsdiff gave, before anything is written or signed).
bool ApplyDeltaBytesToDigest(const std::string& patchBytes, int baseFd, uint64_t expectedSize, uint64_t& size,
                             std::array<uint8_t, 32>& digest, std::string* error);

}  // namespace mivora
