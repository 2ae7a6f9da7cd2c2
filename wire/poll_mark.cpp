/*
 * Makes, writes and checks the mark that ties a poll to an installation. The server side derives a
 * secret from the fleet key and an identifier; MarkPoll and PollMarkMatches then both get the mark
 * from ComputePollMark, so sender and checker hash the same bytes. A failed HMAC is reported as
 * false and never gives a mark or a match.
 */
#include "wire/poll_mark.h"

#include <algorithm>

namespace mivora {

bool IsNoSecret(const InstallationSecret& secret) {
    return std::all_of(secret.begin(), secret.end(), [](std::uint8_t b) { return b == 0; });
}

bool DeriveInstallationSecret(HmacSha256& hmac, const std::uint8_t* fleetKey, std::size_t fleetKeySize,
                              std::uint32_t identifier, InstallationSecret& secret) {
    // Leaves out the terminating zero: 26 label bytes and 4 of identifier make a 30-byte message.
    constexpr std::size_t kLabelSize = sizeof kInstallationSecretLabel - 1;
    std::array<std::uint8_t, kLabelSize + 4> message{};
    std::copy(kInstallationSecretLabel, kInstallationSecretLabel + kLabelSize, message.begin());
    PutBigEndian32(&message[kLabelSize], identifier);
    HmacSha256Digest digest{};
    if (!hmac.Compute(fleetKey, fleetKeySize, message.data(), message.size(), digest)) return false;
    std::copy_n(digest.begin(), secret.size(), secret.begin());
    // A secret that came out all zero would read as "none"; the chance is 2^-128, but the rule is kept
    // exact by never handing one out.
    if (IsNoSecret(secret)) secret[0] = 1;
    return true;
}

bool ComputePollMark(HmacSha256& hmac, const InstallationSecret& secret, const Packet& poll, PollMark& mark) {
    HmacSha256Digest digest{};
    // The offset serves as the length, 25 bytes, so neither the mark nor the checksum is hashed
    // and both can be written afterwards. The fields before them must be final.
    if (!hmac.Compute(secret.data(), secret.size(), poll.data(), kPollMarkOffset, digest)) return false;
    std::copy_n(digest.begin(), mark.size(), mark.begin());
    return true;
}

bool MarkPoll(HmacSha256& hmac, const InstallationSecret& secret, Packet& poll) {
    PollMark mark{};
    if (!ComputePollMark(hmac, secret, poll, mark)) return false;
    std::copy(mark.begin(), mark.end(), poll.begin() + kPollMarkOffset);
    SealFrame(poll);
    return true;
}

bool IsUnmarked(const Packet& poll) {
    return std::all_of(poll.begin() + kPollMarkOffset, poll.begin() + kPollMarkOffset + kPollMarkSize,
                       [](std::uint8_t b) { return b == 0; });
}

bool PollMarkMatches(HmacSha256& hmac, const InstallationSecret& secret, const Packet& poll) {
    PollMark expected{};
    if (!ComputePollMark(hmac, secret, poll, expected)) return false;
    std::uint8_t difference = 0;
    // Gathers the differences of all six bytes without leaving early, so the time taken does not
    // tell how many leading bytes matched.
    for (std::size_t i = 0; i < kPollMarkSize; ++i) difference |= expected[i] ^ poll[kPollMarkOffset + i];
    return difference == 0;
}

}  // namespace mivora
