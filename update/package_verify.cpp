/*
 * Gives each package check result a fixed name as a string literal, so the returned pointer stays
 * valid for the whole run and must not be freed.
 */
#include "update/package_verify.h"

namespace mivora {

const char* PackageCheckName(PackageCheck check) {
    switch (check) {
        case PackageCheck::Verified: return "Verified";
        case PackageCheck::NoPublicKey: return "NoPublicKey";
        case PackageCheck::MissingManifest: return "MissingManifest";
        case PackageCheck::BadManifest: return "BadManifest";
        case PackageCheck::BadSignature: return "BadSignature";
        case PackageCheck::WrongVersion: return "WrongVersion";
        case PackageCheck::FileMismatch: return "FileMismatch";
        case PackageCheck::MissingUpgrader: return "MissingUpgrader";
    }
    // Reached only by a value without a case above, such as an enumerator added later.
    return "unknown";
}

}  // namespace mivora
