// The verdict of the launcher's check of an upgrade package (the Patch folder), what the check
// trusts, and who signed a package that passed: plain data and rules, shared by the check itself
// (upgrade/verify_win.h), the workflow and its journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/certificate.h"
#include "wire/manifest.h"
#include "wire/trust.h"

namespace mivora {

enum class PackageCheck {
    Verified,              // signed by the key, for expectedVersion, every file listed and matching
    NoPublicKey,           // the launcher carries no usable public key: never start an upgrader
    MissingManifest,       // no Upgrade.manifest in the folder
    BadManifest,           // signed, but not a valid manifest (or larger than the launcher reads)
    BadSignature,          // signature missing, of the wrong size, or not by the key (or no CryptoAPI)
    WrongVersion,          // a validly signed package of another upgrade version: a replay
    FileMismatch,          // a listed file missing, unreadable, of other size or hash; an unlisted file or folder
    MissingUpgrader,       // the manifest lists Upgrader.exe but the folder has no such file
    BadCertificate,        // Upgrade.cert malformed, too large, signed by too few roots, for another product
    CertificateRevoked,    // the certificate's serial is below the highest this installation accepted
    CertificateOutOfDate,  // not yet valid or expired at the time it is judged at (EffectiveTime)
    FloorUnreadable,       // CERT_SERIAL is there but unreadable: no certificate is taken, a root's signature is
};

// What a check trusts and remembers.
struct PackageTrust {
    std::vector<std::string> rootKeysPem;  // empty: a launcher built without a key (NoPublicKey)
    std::size_t threshold = 1;             // roots that must sign a certificate
    std::string product;                   // the product a certificate must name
    int64_t machineClock = 0;              // seconds since 1970-01-01 UTC
    CertificateFloor floor;                // from the settings file
    bool floorReadable = true;             // false: CERT_SERIAL is there but not a serial (TrustPolicy)
    bool fetchedInsideWindow = false;      // the recorded package, judged inside its window when downloaded
};

// How a verified package was signed, for the settings file and the log.
struct PackageSigner {
    bool certified = false;  // false: directly by a root
    Certificate certificate;
};

// The keys of a PEM text that holds one or more "-----BEGIN PUBLIC KEY-----" blocks (the launcher's
// embedded roots), each block with its header and footer, in order. Text between blocks is ignored.
std::vector<std::string> SplitPemKeys(std::string_view text);

// A short English name for logs and test messages, such as "BadSignature".
const char* PackageCheckName(PackageCheck check);

// What the launcher answers when the trust procedure (wire/trust.h) refused by `rule`; Verified for
// Accepted, before the folder's files are looked at.
PackageCheck PackageCheckOf(TrustRule rule);

}  // namespace mivora
