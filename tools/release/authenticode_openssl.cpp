/*
 * Supplies SHA-256 hashing and RSA signature checks through OpenSSL's EVP interface. A hasher is
 * started before it is handed out, then takes its input through Update in pieces and gives the
 * digest once through Finish. Signature checks keep no state between calls: key and context are
 * created, used and freed within one.
 */
#include "tools/release/authenticode_openssl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace mivora {
namespace {

class OpenSslStream final : public Sha256Hasher {
public:
    OpenSslStream() : m_context(EVP_MD_CTX_new()) {}
    ~OpenSslStream() override { EVP_MD_CTX_free(m_context); }
    // The stream owns its context; a copy would free it a second time.
    OpenSslStream(const OpenSslStream&) = delete;
    OpenSslStream& operator=(const OpenSslStream&) = delete;
    bool Start() { return m_context && EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) == 1; }
    bool Update(std::string_view bytes) override {
        return EVP_DigestUpdate(m_context, bytes.data(), bytes.size()) == 1;
    }
    bool Finish(Sha256Digest& out) override {
        unsigned int size = 0;
        // The length must match as well, so a digest that does not fill the output counts as a
        // failure.
        return EVP_DigestFinal_ex(m_context, out.data(), &size) == 1 && size == out.size();
    }

private:
    EVP_MD_CTX* m_context;
};

}  // namespace

std::unique_ptr<Sha256Hasher> OpenSslAuthenticode::StartSha256() {
    auto stream = std::make_unique<OpenSslStream>();
    if (!stream->Start()) return nullptr;
    return stream;
}

SignatureResult OpenSslAuthenticode::VerifyRsaSha256(const std::vector<uint8_t>& spki, std::string_view message,
                                                     std::string_view signature) {
    // d2i_PUBKEY moves the pointer it is given past what it read, hence a separate variable.
    const unsigned char* der = spki.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &der, static_cast<long>(spki.size())),
                                                            EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Trouble with the key or the setup is Failed, kept apart from a signature that does not
    // match. With no further options set, an RSA key is checked with PKCS #1 v1.5 padding.
    if (!key || !context || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA ||
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        ERR_clear_error();
        return SignatureResult::Failed;
    }
    const int verified =
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // Failed checks can leave entries in the thread's error queue, which a later OpenSSL user
    // could take for its own.
    ERR_clear_error();
    // Only 1 means a match; zero and negative results both become Invalid.
    return verified == 1 ? SignatureResult::Valid : SignatureResult::Invalid;
}

}  // namespace mivora
