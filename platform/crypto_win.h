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

namespace mivora {

// Move-only owner of one CryptoAPI handle; 0 is the empty value of every kind. A key or hash must
// be destroyed before the provider it came from, so declare the provider first.
template <typename Traits>
class CryptHandle {
public:
    using Handle = typename Traits::Handle;

    CryptHandle() = default;
    explicit CryptHandle(Handle handle) : m_handle(handle) {}
    ~CryptHandle() { reset(); }

    CryptHandle(const CryptHandle&) = delete;
    CryptHandle& operator=(const CryptHandle&) = delete;
    CryptHandle(CryptHandle&& other) noexcept : m_handle(other.release()) {}
    CryptHandle& operator=(CryptHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    Handle get() const { return m_handle; }
    explicit operator bool() const { return m_handle != 0; }

    Handle release() {
        const Handle handle = m_handle;
        m_handle = 0;
        return handle;
    }

    void reset(Handle handle = 0) {
        if (m_handle) Traits::Release(m_handle);
        m_handle = handle;
    }

    // For the out-parameter of the Crypt* call that makes the handle: drops the old one first.
    Handle* receive() {
        reset();
        return &m_handle;
    }

private:
    Handle m_handle = 0;
};

struct CryptProviderTraits {
    using Handle = HCRYPTPROV;
    static void Release(HCRYPTPROV handle) { CryptReleaseContext(handle, 0); }
};
struct CryptKeyTraits {
    using Handle = HCRYPTKEY;
    static void Release(HCRYPTKEY handle) { CryptDestroyKey(handle); }
};
struct CryptHashTraits {
    using Handle = HCRYPTHASH;
    static void Release(HCRYPTHASH handle) { CryptDestroyHash(handle); }
};

using CryptProvider = CryptHandle<CryptProviderTraits>;
using CryptKey = CryptHandle<CryptKeyTraits>;
using CryptHash = CryptHandle<CryptHashTraits>;

using Sha256Digest = std::array<uint8_t, 32>;

// A provider for hashing and checking signatures only: the RSA-and-AES type, the one that has
// SHA-256 on XP SP3, without a key container (nothing is written to the user's profile).
bool AcquireVerifyProvider(CryptProvider& provider);

// Imports a "-----BEGIN PUBLIC KEY-----" PEM text (DER SubjectPublicKeyInfo) holding an RSA key.
bool ImportPemPublicKey(HCRYPTPROV provider, std::string_view pem, CryptKey& key);

// Hashes the file in 64 KiB reads. The file is opened without write sharing, so nobody can change
// it while it is read. size is the number of bytes hashed. Where the processor has the SHA
// extensions (and they give the published answers), they do the hashing instead of CryptoAPI,
// which is far slower under Wine; provider is then not used.
bool Sha256File(HCRYPTPROV provider, const std::wstring& path, Sha256Digest& digest, uint64_t& size);

// True when `signature` (big-endian, as OpenSSL writes it) is an RSA PKCS#1 v1.5 signature of the
// SHA-256 of `data` under `publicKey`. False for a mismatch as for a failure.
bool VerifyRsaSha256Signature(HCRYPTPROV provider, HCRYPTKEY publicKey, std::string_view data,
                              std::string_view signature);

}  // namespace mivora
