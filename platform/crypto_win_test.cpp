// The file hash against CryptoAPI's own SHA-256: the file hash may run on the processor's SHA
// extensions, so every padding case and read boundary is compared with the system's answer.
#include "platform/crypto_win.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivora {
namespace {

Sha256Digest CryptoApiSha256(HCRYPTPROV provider, const std::string& data) {
    Sha256Digest digest{};
    CryptHash hash;
    HCRYPTHASH raw = 0;
    if (!CryptCreateHash(provider, ALG_CLASS_HASH | ALG_TYPE_ANY | 12 /* SHA-256 */, 0, 0, &raw)) return digest;
    hash.reset(raw);
    CryptHashData(raw, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
    DWORD size = static_cast<DWORD>(digest.size());
    CryptGetHashParam(raw, HP_HASHVAL, digest.data(), &size, 0);
    return digest;
}

TEST(Sha256FileTest, AgreesWithCryptoApiAtEveryPaddingCaseAndReadBoundary) {
    CryptProvider provider;
    ASSERT_TRUE(AcquireVerifyProvider(provider)) << GetLastError();
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + L"mivora-sha-" + std::to_wstring(GetCurrentProcessId());

    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 200; ++n) sizes.push_back(n);  // one to four blocks, every padding case
    for (size_t n : {65535u, 65536u, 65537u, 131072u + 55u, 1000000u}) sizes.push_back(n);  // read boundaries
    uint32_t seed = 12345;
    for (size_t n : sizes) {
        std::string data(n, '\0');
        for (char& c : data) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 16);
        }
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
        CloseHandle(f);

        Sha256Digest digest{};
        uint64_t size = 0;
        ASSERT_TRUE(Sha256File(provider.get(), path, digest, size)) << n;
        EXPECT_EQ(size, n);
        EXPECT_EQ(digest, CryptoApiSha256(provider.get(), data)) << "size " << n;
    }
    DeleteFileW(path.c_str());
}

TEST(Sha256FileTest, MissingFileFails) {
    CryptProvider provider;
    ASSERT_TRUE(AcquireVerifyProvider(provider));
    Sha256Digest digest{};
    uint64_t size = 0;
    EXPECT_FALSE(Sha256File(provider.get(), L"C:\\no\\such\\file.bin", digest, size));
}

}  // namespace
}  // namespace mivora
