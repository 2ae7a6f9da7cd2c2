/*
 * Judges whether an upgrade's manifest is signed by a key the policy accepts, and names the first
 * rule that fails. Without a certificate, a root must have signed the manifest itself; with one,
 * the roots vouch for a release key and that key must have signed it. The manifest is parsed and
 * its version compared after the signature has held. The count of root signatures is also used for
 * publisher rules.
 */
#include "wire/trust.h"

namespace mivora {
namespace {

TrustRule CertificateRule(CertificateCheck check) {
    switch (check) {
        case CertificateCheck::Valid: return TrustRule::Accepted;
        case CertificateCheck::TooFewRootSignatures: return TrustRule::TooFewRootSignatures;
        case CertificateCheck::WrongProduct: return TrustRule::WrongProduct;
        case CertificateCheck::SerialRevoked: return TrustRule::SerialRevoked;
        case CertificateCheck::NotYetValid: return TrustRule::NotYetValid;
        case CertificateCheck::Expired: return TrustRule::Expired;
    }
    // A value outside the enum ends in a refusal, not in Accepted.
    return TrustRule::TooFewRootSignatures;
}

// By key, not by place in the list: a root listed twice would otherwise let one key make up k.
bool ListedBefore(TrustKey root, SignatureChecker& checker) {
    for (TrustKey earlier = 0; earlier < root; ++earlier) {
        if (checker.SameKey(earlier, root)) return true;
    }
    return false;
}

}  // namespace

// Counts distinct root keys, not signatures: the inner loop stops at a root's first valid one, so
// a second signature by the same key adds nothing. With one key listed at places 0 and 1 and one
// signature by it, place 1 is skipped and the count is 1. A check that returns Failed is not
// counted, the same as Invalid.
std::size_t CountRootSignatures(std::string_view body, const std::vector<std::vector<uint8_t>>& signatures,
                                std::size_t rootCount, SignatureChecker& checker) {
    std::size_t count = 0;
    for (TrustKey root = 0; root < rootCount; ++root) {
        if (ListedBefore(root, checker)) continue;
        for (const std::vector<uint8_t>& signature : signatures) {
            const std::string_view bytes(reinterpret_cast<const char*>(signature.data()), signature.size());
            if (checker.Verify(root, body, bytes) == SignatureResult::Valid) {
                ++count;
                break;
            }
        }
    }
    return count;
}

namespace {

// The rule the signature itself breaks, given who may have made it; Accepted when it holds.
TrustRule CheckSignature(const SignedFiles& files, const TrustPolicy& policy, SignatureChecker& checker,
                         TrustVerdict& verdict) {
    if (files.certificatePresence == CertificatePresence::Absent) {
        // A manifest carries a single signature, which cannot make up a threshold of 2 or more.
        if (policy.threshold > 1) return TrustRule::RootSignatureForbidden;
        for (TrustKey root = 0; root < policy.rootCount; ++root) {
            switch (checker.Verify(root, files.manifest, files.signature)) {
                case SignatureResult::Valid: verdict.signer = root; return TrustRule::Accepted;
                // A check that could not be carried out ends the search and is reported as such,
                // so it is not mistaken for a missing signature.
                case SignatureResult::Failed: return TrustRule::CheckFailed;
                case SignatureResult::Invalid: break;
            }
        }
        return TrustRule::NotSigned;
    }
    if (files.certificatePresence == CertificatePresence::Unreadable) return TrustRule::CertificateUnreadable;
    Certificate& certificate = verdict.certificate;
    if (!ParseCertificate(files.certificate, certificate, &verdict.why)) return TrustRule::CertificateMalformed;
    if (!policy.floorReadable) return TrustRule::FloorUnreadable;
    // The count and the time are stored before judging, so a refused verdict still shows what it
    // was based on.
    verdict.rootsSigned =
        CountRootSignatures(CertificateSignedBytes(certificate), certificate.signatures, policy.rootCount, checker);
    verdict.judgedAt = EffectiveTime(policy.clock, policy.floor);
    CertificateCheck judged = JudgeCertificate(certificate, verdict.rootsSigned, policy.threshold, policy.product,
                                               policy.clock, policy.floor);
    // Expired is the last rule judged: everything else about the certificate still holds.
    if (judged == CertificateCheck::Expired && policy.fetchedInsideWindow) judged = CertificateCheck::Valid;
    if (judged != CertificateCheck::Valid) return CertificateRule(judged);
    // Done after the certificate has passed, so a key the roots did not vouch for is never
    // imported. The key goes into verdict.signer, which the next check verifies with.
    if (!checker.ImportReleaseKey(certificate.releaseKey, verdict.signer)) return TrustRule::ReleaseKeyUnusable;
    switch (checker.Verify(verdict.signer, files.manifest, files.signature)) {
        case SignatureResult::Valid: verdict.certified = true; return TrustRule::Accepted;
        case SignatureResult::Failed: return TrustRule::CheckFailed;
        case SignatureResult::Invalid: break;
    }
    return TrustRule::NotSigned;
}

}  // namespace

const char* TrustRuleName(TrustRule rule) {
    switch (rule) {
        case TrustRule::Accepted: return "Accepted";
        case TrustRule::SignatureSize: return "SignatureSize";
        case TrustRule::CertificateUnreadable: return "CertificateUnreadable";
        case TrustRule::CertificateMalformed: return "CertificateMalformed";
        case TrustRule::FloorUnreadable: return "FloorUnreadable";
        case TrustRule::TooFewRootSignatures: return "TooFewRootSignatures";
        case TrustRule::WrongProduct: return "WrongProduct";
        case TrustRule::SerialRevoked: return "SerialRevoked";
        case TrustRule::NotYetValid: return "NotYetValid";
        case TrustRule::Expired: return "Expired";
        case TrustRule::ReleaseKeyUnusable: return "ReleaseKeyUnusable";
        case TrustRule::RootSignatureForbidden: return "RootSignatureForbidden";
        case TrustRule::NotSigned: return "NotSigned";
        case TrustRule::CheckFailed: return "CheckFailed";
        case TrustRule::ManifestMalformed: return "ManifestMalformed";
        case TrustRule::WrongVersion: return "WrongVersion";
    }
    return "unknown";
}

// ManifestMalformed and WrongVersion are set after CheckSignature has returned Accepted, so the
// signature held in those cases too. A new rule judged after the signature must be added here.
bool TrustVerdict::SignatureHeld() const {
    return rule == TrustRule::Accepted || rule == TrustRule::ManifestMalformed || rule == TrustRule::WrongVersion;
}

TrustVerdict JudgeSignedFiles(const SignedFiles& files, const TrustPolicy& policy, uint32_t expectedVersion,
                              SignatureChecker& checker) {
    TrustVerdict verdict;
    if (files.signature.size() != kSignatureBytes) {
        verdict.rule = TrustRule::SignatureSize;
        return verdict;
    }
    verdict.rule = CheckSignature(files, policy, checker, verdict);
    if (verdict.rule != TrustRule::Accepted) return verdict;
    // Parsed after the signature check, so unsigned bytes never reach the manifest parser. The
    // version must then be equal: with 7 expected, both 6 and 8 are refused.
    if (!ParseManifest(files.manifest, verdict.manifest, &verdict.why)) {
        verdict.rule = TrustRule::ManifestMalformed;
    } else if (verdict.manifest.version != expectedVersion) {
        verdict.rule = TrustRule::WrongVersion;
    }
    return verdict;
}

}  // namespace mivora
