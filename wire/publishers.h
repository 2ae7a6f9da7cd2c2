// Who may sign the executables of an upgrade package, Upgrade.publishers in the upgrade folder: the
// roots (built into the launcher, kept offline) name the publishers' code-signing keys by their pins
// (SHA-256 of the DER SubjectPublicKeyInfo, wire/authenticode.h). A release key cannot write it, so a
// thief of a release key cannot ship an executable the publisher did not sign. It is a file of its
// own because the manifest's and the certificate's parsers refuse lines they do not know: a launcher
// built before it never asks for it. No I/O and no cryptography here.
//
//   mivora-upgrade-publishers 1
//   product <name>
//   serial <N>
//   pin <SHA-256 of a publisher's SubjectPublicKeyInfo, lowercase hex>
//   ...
//   root-signature <RSA-3072 PKCS#1 v1.5 SHA-256 signature, big-endian, lowercase hex>
//   ...
//
// ASCII, LF after every line. The roots sign every line before the first root-signature (the body);
// pins are sorted and distinct, one to kMaxPublisherPins; signatures as in wire/certificate.h. Only
// the canonical spelling parses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/authenticode.h"
#include "wire/trust.h"

namespace mivora {

constexpr std::string_view kPublishersFileName = "Upgrade.publishers";
constexpr std::size_t kMaxPublisherPins = 8;
constexpr std::size_t kMaxPublishersBytes = 8 * 1024;

struct PublisherRule {
    std::string product;
    uint32_t serial = 0;                           // 1 and up
    std::vector<PublisherPin> pins;                // sorted, distinct
    std::vector<std::vector<uint8_t>> signatures;  // kRootSignatureBytes each, sorted, distinct
};

bool ParsePublisherRule(std::string_view text, PublisherRule& out, std::string* error);
std::string PublisherRuleSignedBytes(const PublisherRule& rule);
// The whole file; sorts the pins and the signatures.
std::string FormatPublisherRule(const PublisherRule& rule);

// Whether the folder holds Upgrade.publishers, as the caller read it.
enum class PublishersPresence { Absent, Read, Unreadable };

enum class PublisherRuleCheck {
    NoRule,                // no file, nothing built in, none accepted before: executables are not checked
    BuiltIn,               // no file, and the launcher's built-in pins are in force
    Accepted,              // the folder's file is in force
    Unreadable,            // the file is there but could not be read
    Malformed,             // the file does not parse
    TooFewRootSignatures,  // fewer roots signed it than the threshold asks
    WrongProduct,
    SerialRevoked,  // below the serial of a rule this installation accepted
    Dropped,        // no file, but this installation accepted one before: a later package cannot drop it
};

const char* PublisherRuleCheckName(PublisherRuleCheck check);

struct PublisherRuleVerdict {
    PublisherRuleCheck check = PublisherRuleCheck::NoRule;
    std::vector<PublisherPin> pins;  // what the executables are checked against, when a rule is in force
    PublisherRule rule;              // as parsed
    std::string why;
    bool InForce() const { return check == PublisherRuleCheck::BuiltIn || check == PublisherRuleCheck::Accepted; }
    bool Refused() const { return !InForce() && check != PublisherRuleCheck::NoRule; }
};

// Decides which rule holds for a package: the folder's root-signed file replaces the built-in pins;
// without one, the built-in pins hold, unless the installation accepted a file before
// (acceptedSerial > 0), which a later package cannot drop. The roots are counted by the checker as
// for a certificate (wire/trust.h), under the same threshold; the serial may repeat (every folder
// carries the file) but never go down.
PublisherRuleVerdict JudgePublisherRule(PublishersPresence presence, std::string_view text,
                                        const std::vector<PublisherPin>& builtIn, std::size_t rootCount,
                                        std::size_t threshold, std::string_view product, uint32_t acceptedSerial,
                                        SignatureChecker& checker);

}  // namespace mivora
