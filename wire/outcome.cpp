/*
 * Gives the name, the description and the failure flag of an outcome code. The three public
 * functions all read the same table row through TextOf, so they agree on every code, unknown ones
 * included.
 */
#include "wire/outcome.h"

#include <array>

namespace mivora {
namespace {

struct OutcomeText {
    std::string_view name;
    std::string_view description;
    bool failure;
};

// The code is the index, so rows must stay in the order of UpgradeOutcome. Raising
// kLastKnownOutcome without adding a row still compiles and leaves an empty one at the end.
constexpr std::array<OutcomeText, kLastKnownOutcome + 1> kOutcomes = {{
    {"none", "nothing to report", false},
    {"upgraded", "the upgrader started", false},
    {"declined", "the user declined the upgrade", false},
    {"downloaded", "downloaded and checked; no question asked", false},
    {"ftp_login_failed", "the FTP server could not be reached or refused the login", true},
    {"download_failed", "the download did not complete", true},
    {"refused_signature", "the signature or certificate was refused", true},
    {"refused_file", "a file did not match the manifest", true},
    {"local_file_error", "a file could not be written on the user's machine", true},
    {"upgrader_not_started", "the upgrader could not be started", true},
    {"refused_publisher", "an executable was not signed by the maker's publisher", true},
}};

// Never a failure: a newer launcher's code says nothing this server can judge, and anyone may send one.
constexpr OutcomeText kOther = {"other", "an outcome this server does not know", false};

// Code 10 reads the last row and 11 already gives kOther, so no byte value can index past the
// table.
const OutcomeText& TextOf(std::uint8_t code) { return code <= kLastKnownOutcome ? kOutcomes[code] : kOther; }

}  // namespace

std::string_view OutcomeName(std::uint8_t code) { return TextOf(code).name; }
std::string_view OutcomeDescription(std::uint8_t code) { return TextOf(code).description; }
bool IsFailureOutcome(std::uint8_t code) { return TextOf(code).failure; }

}  // namespace mivora
