#include "upgrade/package_check.h"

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
        case PackageCheck::BadCertificate: return "BadCertificate";
        case PackageCheck::CertificateRevoked: return "CertificateRevoked";
        case PackageCheck::CertificateOutOfDate: return "CertificateOutOfDate";
        case PackageCheck::FloorUnreadable: return "FloorUnreadable";
    }
    return "unknown";
}

PackageCheck PackageCheckOf(TrustRule rule) {
    switch (rule) {
        case TrustRule::Accepted: return PackageCheck::Verified;
        case TrustRule::SignatureSize:
        case TrustRule::RootSignatureForbidden:
        case TrustRule::NotSigned:
        case TrustRule::CheckFailed: return PackageCheck::BadSignature;
        case TrustRule::CertificateUnreadable:
        case TrustRule::CertificateMalformed:
        case TrustRule::TooFewRootSignatures:
        case TrustRule::WrongProduct:
        case TrustRule::ReleaseKeyUnusable: return PackageCheck::BadCertificate;
        case TrustRule::SerialRevoked: return PackageCheck::CertificateRevoked;
        case TrustRule::FloorUnreadable: return PackageCheck::FloorUnreadable;
        case TrustRule::NotYetValid:
        case TrustRule::Expired: return PackageCheck::CertificateOutOfDate;
        case TrustRule::ManifestMalformed: return PackageCheck::BadManifest;
        case TrustRule::WrongVersion: return PackageCheck::WrongVersion;
    }
    return PackageCheck::BadSignature;
}

std::vector<std::string> SplitPemKeys(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
    constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
    std::vector<std::string> keys;
    std::size_t at = 0;
    for (;;) {
        const std::size_t begin = text.find(kBegin, at);
        if (begin == std::string_view::npos) break;
        const std::size_t end = text.find(kEnd, begin + kBegin.size());
        if (end == std::string_view::npos) break;
        at = end + kEnd.size();
        keys.emplace_back(text.substr(begin, at - begin));
    }
    return keys;
}

}  // namespace mivora
