// What became of an installation's last update attempt, as the launcher reports it in its next poll.
//
// The poll's bytes 16 to 18 are zero in the original frame; a launcher that has an outcome to report
// puts it there, and a server that reads only the original offsets is unaffected (the whole table of
// the poll's spare bytes is in wire/packet.h):
//
//   offset  width  value
//   16      1      outcome code (below); 0 = nothing to report
//   17      2      the upgrade version the outcome concerns, big-endian
//
// Codes are never renumbered; new ones are added at the end. A server counts a code it does not know
// as `other`. Plain data: no I/O here.
#pragma once

#include <cstdint>
#include <string_view>

namespace mivora {

enum class UpgradeOutcome : std::uint8_t {
    None = 0,                // nothing to report (not counted)
    Upgraded = 1,            // the package checked out, the user or the mode let it run, the upgrader started
    Declined = 2,            // the user answered No
    Downloaded = 3,          // checked and recorded; the mode asked no question
    FtpLoginFailed = 4,      // the FTP server could not be reached or refused the account
    DownloadFailed = 5,      // a file missing or short, a stall, a bound passed, the connection lost
    RefusedSignature = 6,    // the manifest's signature, certificate, version or trust failed
    RefusedFile = 7,         // a file arrived whole (the manifest's size) but its SHA-256 differs
    LocalFileError = 8,      // disk full, access denied, a file in use
    UpgraderNotStarted = 9,  // the package checked out but the upgrader could not be started
    RefusedPublisher = 10,   // an executable of the package was not signed by a publisher the rule names
};

// The highest code this build knows; anything above it is `other`.
constexpr std::uint8_t kLastKnownOutcome = 10;

constexpr std::size_t kOutcomeCodeOffset = 16;
constexpr std::size_t kOutcomeVersionOffset = 17;

struct OutcomeReport {
    std::uint8_t code = 0;  // an UpgradeOutcome, or a code of a newer launcher
    std::uint16_t upgradeVersion = 0;
};

// The name used in figures and /metrics: "upgraded", "declined", ... ; "other" for an unknown code and
// "none" for 0.
std::string_view OutcomeName(std::uint8_t code);

// The sentence the status page and `stats` use for an outcome ("a file did not match the manifest").
std::string_view OutcomeDescription(std::uint8_t code);

// True for the known outcomes that count as a failed upgrade: not `upgraded`, `declined`, `downloaded`,
// nor a code this build does not know (`other`).
bool IsFailureOutcome(std::uint8_t code);

}  // namespace mivora
