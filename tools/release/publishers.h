// The publishers' side of a release: pins read from code-signing certificates, Upgrade.publishers
// signed by the roots, and the Authenticode check of every executable image of a folder, run with
// OpenSSL by the launcher's own procedure (wire/authenticode.h, wire/publishers.h), so that the tool
// refuses what a launcher under the rule would refuse to start.
#pragma once

#include "tools/release/authenticode_openssl.h"
#include "tools/release/certificates.h"
#include "tools/release/file_io.h"
#include "tools/release/rsa_keys.h"
#include "wire/authenticode.h"
#include "wire/publishers.h"

#include <memory>
#include <string>
#include <vector>

namespace mivora {

// The pins of every certificate in a PEM file (one or more). Only RSA keys are pinned: what XP's
// CryptoAPI verifies; anything else is refused with its reason.
bool LoadPublisherPins(const std::string& path, std::vector<PublisherPin>& pins, std::string* error);

// Signs the rule's body with every root key given (private keys), replacing its signatures.
bool SignPublisherRule(const std::vector<EVP_PKEY*>& rootKeys, PublisherRule& rule, std::string* error);

// The rule in words, one fact a line, for `show`.
std::string DescribePublisherRule(const PublisherRule& rule);

// Checks every regular file of the folder (the head files aside) that is an executable image against
// the pins: one line per file refused, naming it and why; empty when all pass. checked counts the
// executable images that passed.
std::vector<std::string> CheckFolderPublishers(const Folder& folder, const std::vector<PublisherPin>& pins,
                                               std::size_t& checked);

// What sign and verify check the folder's executables under, as a launcher does: the folder's
// Upgrade.publishers where it is there (it replaces a launcher's built-in pins), else the pins of the
// --publisher files (a launcher built with them). With trust (verify), the
// folder's file is judged as a launcher with those roots judges it; without (sign, which holds no
// root), it need only parse and name the product.
struct PublisherRules {
    std::vector<PublisherPin> fromOptions;  // --publisher
    bool folderHasFile = false;
    PublisherRule folderRule;  // when folderHasFile
};

// Reads the folder's Upgrade.publishers into rules (when there). One line per problem.
std::vector<std::string> ReadFolderPublishers(const Folder& folder, const CertificateTrust* trust,
                                              PublisherRules& rules);

// Checks the folder's executable images under every rule in force: one line per problem; summary
// tells what was checked, in words (empty when no rule is in force).
std::vector<std::string> CheckPublishers(const Folder& folder, const PublisherRules& rules, std::string& summary);

}  // namespace mivora
