#include "server/core/rendezvous.h"

#include <cmath>

namespace mivora {
namespace {

// SplitMix64's finaliser: every input bit reaches every output bit, and it is cheap enough for a poll.
std::uint64_t Mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
}

}  // namespace

double RendezvousDraw(std::uint32_t identifier, const std::array<std::uint8_t, 4>& address) {
    const std::uint64_t where = (std::uint64_t{address[0]} << 24) | (std::uint64_t{address[1]} << 16) |
                                (std::uint64_t{address[2]} << 8) | address[3];
    // Mixed twice so that neighbouring identifiers and neighbouring addresses draw unrelated numbers.
    const std::uint64_t hash = Mix(Mix((std::uint64_t{identifier} << 32) | where) ^ 0x6D69766F72616D69ULL);
    // The top 53 bits, centred in their interval: never 0 (ln would be -inf) and never 1 (ln 0).
    return (static_cast<double>(hash >> 11) + 0.5) / 9007199254740992.0;
}

std::optional<std::size_t> ChooseMirror(std::uint32_t identifier, const std::vector<Mirror>& mirrors,
                                        std::uint32_t usable) {
    static_assert(kMaxMirrors <= 32, "one bit per mirror");
    std::optional<std::size_t> best;
    double bestScore = 0;
    for (std::size_t i = 0; i < mirrors.size() && i < kMaxMirrors; ++i) {
        if ((usable >> i & 1u) == 0) continue;
        // ln(u) < 0, so the score is positive and grows with the weight.
        const double score =
            -static_cast<double>(mirrors[i].weight) / std::log(RendezvousDraw(identifier, mirrors[i].address));
        if (!best || score > bestScore) {
            best = i;
            bestScore = score;
        }
    }
    return best;
}

std::optional<std::size_t> ChooseMirror(std::uint32_t identifier, const std::vector<Mirror>& mirrors,
                                        const std::vector<bool>& usable) {
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < usable.size() && i < kMaxMirrors; ++i) mask |= usable[i] ? 1u << i : 0u;
    return ChooseMirror(identifier, mirrors, mask);
}

}  // namespace mivora
