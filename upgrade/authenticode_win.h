// The Authenticode check's crypto with CryptoAPI as Windows XP SP3 has it (wire/authenticode.h does
// the reading): SHA-256 from the RSA-and-AES provider, and the signer's RSA PKCS#1 v1.5 signature
// checked under its SubjectPublicKeyInfo as CryptImportPublicKeyInfo takes it. No root store and no
// network: the pin, not a chain, decides who may sign. And an image read through a handle the
// caller holds, so the check sees the very bytes that the package's hold keeps from changing.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "wire/authenticode.h"

namespace mivora {

class CryptoApiAuthenticode final : public AuthenticodeBackEnd {
public:
    // The provider (AcquireVerifyProvider) must outlive this and every hash it starts.
    explicit CryptoApiAuthenticode(HCRYPTPROV provider) : m_provider(provider) {}
    std::unique_ptr<Sha256Hasher> StartSha256() override;
    // Failed for a key CryptoAPI cannot import (or that is no RSA key); Invalid for a signature
    // that does not verify under it.
    SignatureResult VerifyRsaSha256(const std::vector<uint8_t>& spki, std::string_view message,
                                    std::string_view signature) override;

private:
    HCRYPTPROV m_provider;
};

// An open file read at given offsets; the handle stays the caller's.
class HandleImageSource final : public ImageSource {
public:
    explicit HandleImageSource(HANDLE file) : m_file(file) {}
    uint64_t Size() override;
    bool Read(uint64_t offset, std::size_t count, char* out) override;

private:
    HANDLE m_file;
};

}  // namespace mivora
