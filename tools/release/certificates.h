// Release-key certificates on the maker's side: the roots sign a certificate here with OpenSSL, and
// the tool judges one by the launcher's own procedure (wire/trust.h), so that whatever a launcher
// would refuse is refused before it is uploaded.
#pragma once

#include "tools/release/rsa_keys.h"
#include "wire/certificate.h"
#include "wire/trust.h"

#include <cstddef>
#include <string>
#include <vector>

namespace mivora {

// What a check trusts: the roots a launcher was built with, its threshold and product, the time to
// judge at and the floor of the installation in question.
struct CertificateTrust {
    std::vector<EVP_PKEY*> roots;
    std::size_t threshold = 1;
    std::string product = "MIVORA";
    int64_t at = 0;  // seconds since 1970 UTC
    CertificateFloor floor;
};

// The roots as the trust procedure numbers them (0 to n - 1), then the certificate's release key.
class OpenSslChecker final : public SignatureChecker {
public:
    explicit OpenSslChecker(const std::vector<EVP_PKEY*>& roots) : m_roots(roots) {}

    SignatureResult Verify(TrustKey key, std::string_view message, std::string_view signature) override {
        EVP_PKEY* publicKey = key < m_roots.size() ? m_roots[key] : m_releaseKey.get();
        if (VerifySha256(publicKey, message, signature, &m_error)) return SignatureResult::Valid;
        return m_error.empty() ? SignatureResult::Invalid : SignatureResult::Failed;
    }
    bool ImportReleaseKey(const std::vector<uint8_t>& der, TrustKey& key) override {
        if (!PublicKeyFromDer(der, "the certificate's release key", m_releaseKey, &m_error)) return false;
        key = m_roots.size();
        return true;
    }
    bool SameKey(TrustKey a, TrustKey b) override {
        if (a == b) return true;
        return a < m_roots.size() && b < m_roots.size() && EVP_PKEY_eq(m_roots[a], m_roots[b]) == 1;
    }
    // Why the last Verify failed or the release key was refused.
    const std::string& LastError() const { return m_error; }

private:
    const std::vector<EVP_PKEY*>& m_roots;
    EvpPkeyPtr m_releaseKey;
    std::string m_error;
};

// Signs the certificate's body with every root key given (private keys), replacing its signatures.
bool SignCertificate(const std::vector<EVP_PKEY*>& rootKeys, Certificate& certificate, std::string* error);

// Why the launcher described by trust refused the certificate, in words, when the verdict's rule is
// one of the certificate's own (too few roots, product, serial, window); empty for any other rule.
std::string CertificateProblem(const TrustVerdict& verdict, const CertificateTrust& trust);

// The certificate in words, one fact a line, for `show` and `verify`.
std::string DescribeCertificate(const Certificate& certificate);

// One line: "serial 2, product MIVORA, valid 2026-01-01T00:00:00Z to 2026-04-01T00:00:00Z".
std::string SummariseCertificate(const Certificate& certificate);

}  // namespace mivora
