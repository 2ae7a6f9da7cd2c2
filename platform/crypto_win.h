// CryptoAPI for the check of upgrade packages: SHA-256 of files and RSA PKCS#1 v1.5 SHA-256
// signatures under a PEM public key. Only calls that Windows XP SP3 has (no CNG, no bcrypt).
// Any thread may call; handles are not shared between threads. Failures are false, with the
// reason left in GetLastError().
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_owner_win.h"

namespace mivora {

// Owners of CryptoAPI handles; 0 is the empty value of every kind. A key or hash must be destroyed
// before the provider it came from, so declare the provider first.
struct CryptProviderTraits {
    using Type = HCRYPTPROV;
    static HCRYPTPROV Invalid() { return 0; }
    static bool Close(HCRYPTPROV handle) { return ::CryptReleaseContext(handle, 0) != FALSE; }
};
struct CryptKeyTraits {
    using Type = HCRYPTKEY;
    static HCRYPTKEY Invalid() { return 0; }
    static bool Close(HCRYPTKEY handle) { return ::CryptDestroyKey(handle) != FALSE; }
};
struct CryptHashTraits {
    using Type = HCRYPTHASH;
    static HCRYPTHASH Invalid() { return 0; }
    static bool Close(HCRYPTHASH handle) { return ::CryptDestroyHash(handle) != FALSE; }
};

using CryptProvider = UniqueOwner<CryptProviderTraits>;
using CryptKey = UniqueOwner<CryptKeyTraits>;
using CryptHash = UniqueOwner<CryptHashTraits>;

using Sha256Digest = std::array<uint8_t, 32>;

// A provider for hashing and checking signatures only: the RSA-and-AES type, the one that has
// SHA-256 on XP SP3, without a key container (nothing is written to the user's profile).
bool AcquireVerifyProvider(CryptProvider& provider);

// Imports a "-----BEGIN PUBLIC KEY-----" PEM text (DER SubjectPublicKeyInfo) holding an RSA key.
bool ImportPemPublicKey(HCRYPTPROV provider, std::string_view pem, CryptKey& key);
// The same from the DER bytes of a SubjectPublicKeyInfo (a release key as a certificate carries it).
bool ImportDerPublicKey(HCRYPTPROV provider, const uint8_t* der, std::size_t length, CryptKey& key);

// Hashes the file in 64 KiB reads. The file is opened without write sharing, so nobody can change
// it while it is read. size is the number of bytes hashed. Where the processor has the SHA
// extensions (and they give the published answers), they do the hashing instead of CryptoAPI,
// which is far slower under Wine; provider is then not used.
bool Sha256File(HCRYPTPROV provider, const std::wstring& path, Sha256Digest& digest, uint64_t& size);
// The same through a handle the caller opened for reading, from its current position to the end:
// the caller chooses the sharing, and may keep the file open afterwards.
bool Sha256OpenFile(HCRYPTPROV provider, HANDLE file, Sha256Digest& digest, uint64_t& size);

// SHA-256 of bytes handed over piece by piece, as Sha256File hashes (the SHA extensions where they
// serve, else CryptoAPI): for a file being written, hashed once on its way out.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    // False when no hash can be made (CryptoAPI without SHA-256).
    bool Begin(HCRYPTPROV provider);
    bool Update(const void* data, std::size_t size);
    bool Finish(Sha256Digest& digest);

private:
    struct State;
    State* m_state;
};

// HMAC-SHA-256 of `data` under `key` (of any length), made from the SHA-256 above: CryptoAPI's own HMAC
// needs the key imported as a blob, which XP SP3's provider takes only for keys of limited length.
bool ComputeHmacSha256(HCRYPTPROV provider, const uint8_t* key, std::size_t keySize, const uint8_t* data,
                       std::size_t dataSize, Sha256Digest& digest);

// True when `signature` (big-endian, as OpenSSL writes it) is an RSA PKCS#1 v1.5 signature of the
// SHA-256 of `data` under `publicKey`. False for a mismatch as for a failure.
bool VerifyRsaSha256Signature(HCRYPTPROV provider, HCRYPTKEY publicKey, std::string_view data,
                              std::string_view signature);

}  // namespace mivora
