/*
 * Signs release-key certificates with the root keys and puts certificates and refusals into words.
 * Signing changes the certificate passed in; the text functions only read. The refusal text draws
 * on both the verdict, which holds the certificate and the time used, and the trust settings it
 * was judged against.
 */
#include "tools/release/certificates.h"

namespace mivora {

// The signatures cover one and the same body and come out in the order of the keys. They are
// gathered in a local list and put in place only when each root has signed, so a failing key
// leaves the old ones as they were. An empty key list succeeds and leaves the certificate without
// signatures.
bool SignCertificate(const std::vector<EVP_PKEY*>& rootKeys, Certificate& certificate, std::string* error) {
    const std::string body = CertificateSignedBytes(certificate);
    std::vector<std::vector<uint8_t>> signatures;
    for (EVP_PKEY* root : rootKeys) {
        std::vector<uint8_t> signature;
        if (!SignSha256(root, body, signature, error)) return false;
        signatures.push_back(std::move(signature));
    }
    certificate.signatures = std::move(signatures);
    return true;
}

std::string CertificateProblem(const TrustVerdict& verdict, const CertificateTrust& trust) {
    const Certificate& certificate = verdict.certificate;
    switch (verdict.rule) {
        case TrustRule::TooFewRootSignatures:
            // With one good signature, three roots and a threshold of two, this reads "signed by 1
            // of the 3 root keys given; 2 must sign it".
            return "the certificate is signed by " + std::to_string(verdict.rootsSigned) + " of the " +
                   std::to_string(trust.roots.size()) + " root keys given; " + std::to_string(trust.threshold) +
                   " must sign it";
        case TrustRule::WrongProduct:
            return "the certificate is for product \"" + certificate.product + "\", not \"" + trust.product + "\"";
        case TrustRule::SerialRevoked:
            // Raising the floor is what revokes older keys: with a floor of 5, serial 4 is refused
            // and serial 5 is not.
            return "the certificate's serial " + std::to_string(certificate.serial) +
                   " is below the highest serial accepted, " + std::to_string(trust.floor.highestSerial) +
                   " (this release key is revoked)";
        case TrustRule::NotYetValid:
            // The time shown comes from the verdict, not from trust.at, so the message names the
            // moment the decision was based on.
            return "the certificate is not valid before " + FormatUtcTime(certificate.notBefore) + " (judged at " +
                   FormatUtcTime(verdict.judgedAt) + ")";
        case TrustRule::Expired:
            return "the certificate expired at " + FormatUtcTime(certificate.notAfter) + " (judged at " +
                   FormatUtcTime(verdict.judgedAt) + ")";
        // A new rule about the certificate itself needs its own case above, or its refusal comes
        // back without an explanation.
        default: return {};
    }
}

std::string SummariseCertificate(const Certificate& certificate) {
    return "serial " + std::to_string(certificate.serial) + ", product " + certificate.product + ", valid " +
           FormatUtcTime(certificate.notBefore) + " to " + FormatUtcTime(certificate.notAfter);
}

std::string DescribeCertificate(const Certificate& certificate) {
    std::string text = "release key certificate, format 1\n";
    text += "  product:      " + certificate.product + "\n";
    text += "  serial:       " + std::to_string(certificate.serial) + "\n";
    text += "  not before:   " + FormatUtcTime(certificate.notBefore) + "\n";
    text += "  not after:    " + FormatUtcTime(certificate.notAfter) + "\n";
    text += "  release key:  " + KeyFingerprint(certificate.releaseKey) + " (SHA-256 of its DER, first 8 bytes)\n";
    // This is a plain count; nothing here checks whether the signatures hold.
    text += "  root signatures: " + std::to_string(certificate.signatures.size()) + "\n";
    return text;
}

}  // namespace mivora
