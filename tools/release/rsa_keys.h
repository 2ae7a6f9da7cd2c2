// The release tool's use of OpenSSL: the maker's RSA-3072 key pair, PKCS#1 v1.5 SHA-256 signatures
// and SHA-256 of files. Every function reports a failure as false plus one line of text in *error.
#pragma once

#include "wire/certificate.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mivora {

constexpr int kSigningKeyBits = 3072;
static_assert(kSigningKeyBits / 8 == kSignatureBytes, "the launcher reads signatures of the signing key's size");

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// Makes a new key pair and writes privatePath (mode 0600, PKCS#8 PEM) and publicPath
// (SubjectPublicKeyInfo PEM). Fails without touching anything when either file already exists.
bool GenerateKeyPair(const std::string& privatePath, const std::string& publicPath, std::string* error);

// Read a PEM key and insist on RSA-3072, so that a key mix-up is reported before anything is signed.
// A private key protected by a passphrase asks for it on the terminal; without one it fails.
bool LoadPrivateKey(const std::string& path, EvpPkeyPtr& key, std::string* error);
bool LoadPublicKey(const std::string& path, EvpPkeyPtr& key, std::string* error);

// The DER SubjectPublicKeyInfo of a key's public half, as a certificate carries it, and back. The
// way back insists on RSA-3072 too (name only labels a message).
bool PublicKeyDer(EVP_PKEY* key, std::vector<uint8_t>& der, std::string* error);
bool PublicKeyFromDer(const std::vector<uint8_t>& der, const std::string& name, EvpPkeyPtr& key, std::string* error);

// A short name of a public key for people: the first 8 bytes of the SHA-256 of its DER, in hex.
std::string KeyFingerprint(const std::vector<uint8_t>& der);

bool SignSha256(EVP_PKEY* privateKey, const std::string& data, std::vector<uint8_t>& signature, std::string* error);
// False with an empty *error when the signature simply does not match.
bool VerifySha256(EVP_PKEY* publicKey, std::string_view data, std::string_view signature, std::string* error);

// Streams the open file in 64 KiB reads from where it stands; size is the number of bytes hashed and
// path only names the file in a message.
bool Sha256OfFile(int fd, const std::string& path, std::array<uint8_t, 32>& digest, uint64_t& size, std::string* error);
bool Sha256OfBytes(const std::string& data, std::array<uint8_t, 32>& digest, std::string* error);

}  // namespace mivora
