#include "platform/crypto_win.h"

#include "platform/handle_win.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace mivora {
namespace {

// XP SP3 has SHA-256, but the headers show CALG_SHA_256 (and its sub-id 12) only when built for
// SP3 or later.
constexpr ALG_ID kAlgSha256 = ALG_CLASS_HASH | ALG_TYPE_ANY | 12;
constexpr DWORD kHashChunkBytes = 64 * 1024;

// CryptHashData takes a DWORD count; feed larger inputs piece by piece.
bool HashBytes(HCRYPTHASH hash, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const BYTE*>(data);
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
        if (!CryptHashData(hash, bytes, piece, 0)) return false;
        bytes += piece;
        size -= piece;
    }
    return true;
}

}  // namespace

bool AcquireVerifyProvider(CryptProvider& provider) {
    return CryptAcquireContextW(provider.receive(), nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) != FALSE;
}

bool ImportPemPublicKey(HCRYPTPROV provider, std::string_view pem, CryptKey& key) {
    if (pem.empty() || pem.size() > std::numeric_limits<DWORD>::max()) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    const auto pemLength = static_cast<DWORD>(pem.size());
    DWORD derLength = 0;
    if (!CryptStringToBinaryA(pem.data(), pemLength, CRYPT_STRING_BASE64HEADER, nullptr, &derLength, nullptr,
                              nullptr)) {
        return false;
    }
    std::vector<BYTE> der(derLength);
    if (!CryptStringToBinaryA(pem.data(), pemLength, CRYPT_STRING_BASE64HEADER, der.data(), &derLength, nullptr,
                              nullptr)) {
        return false;
    }

    DWORD infoLength = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(), derLength, 0, nullptr, nullptr,
                             &infoLength)) {
        return false;
    }
    // The decoded structure points into its own buffer; operator new aligns it for any type.
    std::vector<BYTE> infoBuffer(infoLength);
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(), derLength, 0, nullptr,
                             infoBuffer.data(), &infoLength)) {
        return false;
    }
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(infoBuffer.data());
    if (!info->Algorithm.pszObjId || std::string_view(info->Algorithm.pszObjId) != szOID_RSA_RSA) {
        SetLastError(NTE_BAD_ALGID);
        return false;
    }
    return CryptImportPublicKeyInfo(provider, X509_ASN_ENCODING, info, key.receive()) != FALSE;
}

bool Sha256File(HCRYPTPROV provider, const std::wstring& path, Sha256Digest& digest, uint64_t& size) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return false;
    CryptHash hash;
    if (!CryptCreateHash(provider, kAlgSha256, 0, 0, hash.receive())) return false;

    std::vector<BYTE> buffer(kHashChunkBytes);
    uint64_t total = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer.data(), kHashChunkBytes, &got, nullptr)) return false;
        if (got == 0) break;
        if (!CryptHashData(hash.get(), buffer.data(), got, 0)) return false;
        total += got;
    }
    DWORD digestLength = static_cast<DWORD>(digest.size());
    if (!CryptGetHashParam(hash.get(), HP_HASHVAL, digest.data(), &digestLength, 0)) return false;
    if (digestLength != digest.size()) {
        SetLastError(NTE_BAD_HASH);
        return false;
    }
    size = total;
    return true;
}

bool VerifyRsaSha256Signature(HCRYPTPROV provider, HCRYPTKEY publicKey, std::string_view data,
                              std::string_view signature) {
    if (signature.empty() || signature.size() > std::numeric_limits<DWORD>::max()) {
        SetLastError(NTE_BAD_SIGNATURE);
        return false;
    }
    CryptHash hash;
    if (!CryptCreateHash(provider, kAlgSha256, 0, 0, hash.receive())) return false;
    if (!HashBytes(hash.get(), data.data(), data.size())) return false;
    // CryptoAPI reads the signature as a little-endian number; OpenSSL writes it big-endian.
    std::vector<BYTE> reversed(signature.rbegin(), signature.rend());
    return CryptVerifySignatureW(hash.get(), reversed.data(), static_cast<DWORD>(reversed.size()), publicKey, nullptr,
                                 0) != FALSE;
}

}  // namespace mivora
