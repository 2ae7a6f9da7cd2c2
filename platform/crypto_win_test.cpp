// The file hash against CryptoAPI's own SHA-256: the file hash may run on the processor's SHA
// extensions, so every padding case and read boundary is compared with the system's answer.
#include "platform/crypto_win.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace mivora {
namespace {

// The raw handle goes into the owner straight after creation, so each return destroys the hash,
// while the provider stays the caller's and outlives it. The data goes in with a single
// CryptHashData call, so no read boundary plays a part in this answer.
Sha256Digest CryptoApiSha256(HCRYPTPROV provider, const std::string& data) {
    Sha256Digest digest{};
    CryptHash hash;
    HCRYPTHASH raw = 0;
    // The parts combine to 0x800C, which is CALG_SHA_256 in wincrypt.h.
    if (!CryptCreateHash(provider, ALG_CLASS_HASH | ALG_TYPE_ANY | 12 /* SHA-256 */, 0, 0, &raw)) return digest;
    hash.reset(raw);
    CryptHashData(raw, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
    // In and out: CryptGetHashParam takes the room in the buffer here, 32 bytes, and puts back the
    // length it wrote.
    DWORD size = static_cast<DWORD>(digest.size());
    CryptGetHashParam(raw, HP_HASHVAL, digest.data(), &size, 0);
    return digest;
}

TEST(Sha256FileTest, AgreesWithCryptoApiAtEveryPaddingCaseAndReadBoundary) {
    CryptProvider provider;
    ASSERT_TRUE(AcquireVerifyProvider(provider)) << GetLastError();
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    // The process id keeps test runs that go on at the same time from writing each other's file.
    const std::wstring path = std::wstring(folder) + L"mivora-sha-" + std::to_wstring(GetCurrentProcessId());

    std::vector<size_t> sizes;
    // Padding adds one byte and an 8-byte length, so 55 bytes still fit one 64-byte block (55 + 9
    // = 64) and 56 need a second. 200 bytes need four.
    for (size_t n = 0; n <= 200; ++n) sizes.push_back(n);  // one to four blocks, every padding case
    // One byte less than a 64 KiB read, exactly one, and one more; then two full reads with a
    // 55-byte tail.
    for (size_t n : {65535u, 65536u, 65537u, 131072u + 55u, 1000000u}) sizes.push_back(n);  // read boundaries
    uint32_t seed = 12345;
    for (size_t n : sizes) {
        std::string data(n, '\0');
        for (char& c : data) {
            // The seed runs on from size to size, so the contents differ between files yet are the
            // same in every run, and a failure can be repeated. Unsigned overflow wraps by
            // definition.
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 16);
        }
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
        // The file must be closed before Sha256File opens it: this handle shares nothing, so a
        // second open would be refused.
        CloseHandle(f);

        Sha256Digest digest{};
        uint64_t size = 0;
        ASSERT_TRUE(Sha256File(provider.get(), path, digest, size)) << n;
        EXPECT_EQ(size, n);
        EXPECT_EQ(digest, CryptoApiSha256(provider.get(), data)) << "size " << n;
    }
    DeleteFileW(path.c_str());
}

// RFC 4231's cases (a short key, a key shorter than the hash, a key longer than the block) and the empty key.
TEST(HmacSha256Test, KnownAnswers) {
    struct Case {
        std::string key;
        std::string data;
        const char* digest;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    CryptProvider provider;
    ASSERT_TRUE(AcquireVerifyProvider(provider));
    for (const Case& c : cases) {
        Sha256Digest digest{};
        ASSERT_TRUE(ComputeHmacSha256(provider.get(), reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size(),
                                      reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), digest));
        // 64 digits and a terminator. Each snprintf writes two digits and a null that the next one
        // overwrites; the last starts at offset 62 and ends the string at 64.
        char hex[65] = {};
        for (std::size_t i = 0; i < digest.size(); ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(hex, c.digest) << c.data;
    }
}

TEST(Sha256FileTest, MissingFileFails) {
    CryptProvider provider;
    ASSERT_TRUE(AcquireVerifyProvider(provider));
    Sha256Digest digest{};
    uint64_t size = 0;
    // Just the result is checked; what digest and size hold after a failure is not pinned down
    // here.
    EXPECT_FALSE(Sha256File(provider.get(), L"C:\\no\\such\\file.bin", digest, size));
}

}  // namespace
}  // namespace mivora
