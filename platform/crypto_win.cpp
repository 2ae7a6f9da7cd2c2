#include "platform/crypto_win.h"

#include "platform/handle_win.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>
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

// SHA-256 on the processor's SHA extensions. The CryptoAPI of Wine hashes in plain C at about
// 150 MB/s, so checking a large package took several times as long as downloading it over a fast
// link; these instructions hash about six times faster. Files only: the signature check stays
// with CryptoAPI, which hashes nothing but the small manifest.
class ShaExtensionsSha256 {
public:
    void Update(const uint8_t* data, std::size_t size) {
        m_totalBytes += size;
        if (m_pendingBytes > 0) {
            const std::size_t take = std::min(size, kBlockBytes - m_pendingBytes);
            std::memcpy(m_pending + m_pendingBytes, data, take);
            m_pendingBytes += take;
            data += take;
            size -= take;
            if (m_pendingBytes < kBlockBytes) return;
            HashBlocks(m_pending, 1);
            m_pendingBytes = 0;
        }
        HashBlocks(data, size / kBlockBytes);
        m_pendingBytes = size % kBlockBytes;
        std::memcpy(m_pending, data + size - m_pendingBytes, m_pendingBytes);
    }

    Sha256Digest Finish() {
        // The padding: a 1 bit, zeros up to 8 bytes short of a block boundary, the length in bits.
        const uint64_t bits = m_totalBytes * 8;
        uint8_t tail[2 * kBlockBytes] = {};
        std::memcpy(tail, m_pending, m_pendingBytes);
        tail[m_pendingBytes] = 0x80;
        const std::size_t tailBytes = m_pendingBytes < kBlockBytes - 8 ? kBlockBytes : 2 * kBlockBytes;
        for (int i = 0; i < 8; ++i) tail[tailBytes - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
        HashBlocks(tail, tailBytes / kBlockBytes);
        Sha256Digest digest{};
        for (std::size_t i = 0; i < digest.size(); ++i) {
            digest[i] = static_cast<uint8_t>(m_state[i / 4] >> (24 - 8 * (i % 4)));
        }
        return digest;
    }

private:
    static constexpr std::size_t kBlockBytes = 64;
    static constexpr uint32_t kRoundConstants[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

    // The stack is realigned on entry: 32-bit Windows keeps it only 4-byte aligned, and the
    // compiler may keep these 16-byte values there.
    __attribute__((target("sha,sse4.1,ssse3"), force_align_arg_pointer)) void HashBlocks(const uint8_t* data,
                                                                                         std::size_t count) {
        // SHA256RNDS2 keeps the eight working words as two registers, ABEF and CDGH, named here
        // from the highest lane down; m_state holds them A to H.
        const __m128i* state = reinterpret_cast<const __m128i*>(m_state);
        const __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(state), 0xB1);
        const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(state + 1), 0x1B);
        __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
        __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
        // The message words are big-endian.
        const __m128i byteSwap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);

        for (; count > 0; --count, data += kBlockBytes) {
            const __m128i abefBefore = abef;
            const __m128i cdghBefore = cdgh;
            // words[g % 4] holds the message words 4g to 4g+3 of the 64-round schedule.
            __m128i words[4];
            for (int g = 0; g < 16; ++g) {
                __m128i& group = words[g % 4];
                if (g < 4) {
                    const __m128i* words16 = reinterpret_cast<const __m128i*>(data + 16 * g);
                    group = _mm_shuffle_epi8(_mm_loadu_si128(words16), byteSwap);
                } else {
                    // w[i] = w[i-16] + s0(w[i-15]) + w[i-7] + s1(w[i-2]): MSG1 gives the first
                    // two terms, the shifted pair w[i-7], MSG2 the last (it needs the new words).
                    const __m128i& previous = words[(g + 3) % 4];  // words 4g-4 to 4g-1
                    const __m128i& before = words[(g + 2) % 4];    // words 4g-8 to 4g-5
                    group = _mm_sha256msg1_epu32(group, words[(g + 1) % 4]);
                    group = _mm_add_epi32(group, _mm_alignr_epi8(previous, before, 4));
                    group = _mm_sha256msg2_epu32(group, previous);
                }
                const __m128i keyed =
                    _mm_add_epi32(group, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * g)));
                // Two rounds a call, each on the low two keyed words.
                cdgh = _mm_sha256rnds2_epu32(cdgh, abef, keyed);
                abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(keyed, 0x0E));
            }
            abef = _mm_add_epi32(abef, abefBefore);
            cdgh = _mm_add_epi32(cdgh, cdghBefore);
        }

        const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(m_state), _mm_blend_epi16(feba, dchg, 0xF0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(m_state + 4), _mm_alignr_epi8(dchg, feba, 8));
    }

    uint32_t m_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t m_pending[kBlockBytes] = {};
    std::size_t m_pendingBytes = 0;
    uint64_t m_totalBytes = 0;
};

bool ProcessorHasShaExtensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool shuffles = (ecx & bit_SSSE3) && (ecx & bit_SSE4_1);
    if (!shuffles || !__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ebx & bit_SHA) != 0;
}

// Published SHA-256 results, checked once before the extensions are trusted with a package: one
// block, the padding spilling into a second block, two blocks, and a million bytes fed in uneven
// pieces.
bool ShaExtensionsGiveKnownAnswers() {
    struct Known {
        std::string_view input;
        std::size_t repeat;
        std::string_view digestHex;
    };
    const Known known[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         1, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaa", 40000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Known& k : known) {
        ShaExtensionsSha256 hash;
        for (std::size_t i = 0; i < k.repeat; ++i) {
            hash.Update(reinterpret_cast<const uint8_t*>(k.input.data()), k.input.size());
        }
        const Sha256Digest digest = hash.Finish();
        static const char kHex[] = "0123456789abcdef";
        for (std::size_t i = 0; i < digest.size(); ++i) {
            if (k.digestHex[2 * i] != kHex[digest[i] >> 4] || k.digestHex[2 * i + 1] != kHex[digest[i] & 15]) {
                return false;
            }
        }
    }
    return true;
}

bool UseShaExtensions() {
    static const bool usable = ProcessorHasShaExtensions() && ShaExtensionsGiveKnownAnswers();
    return usable;
}

// Reads the whole file in kHashChunkBytes pieces, handing each to `consume` (false stops).
template <typename Consume>
bool ReadWholeFile(HANDLE file, uint64_t& total, Consume consume) {
    std::vector<BYTE> buffer(kHashChunkBytes);
    total = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.data(), kHashChunkBytes, &got, nullptr)) return false;
        if (got == 0) return true;
        if (!consume(buffer.data(), got)) return false;
        total += got;
    }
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

    return ImportDerPublicKey(provider, der.data(), derLength, key);
}

bool ImportDerPublicKey(HCRYPTPROV provider, const uint8_t* der, std::size_t length, CryptKey& key) {
    if (length == 0 || length > std::numeric_limits<DWORD>::max()) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    const auto derLength = static_cast<DWORD>(length);
    DWORD infoLength = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der, derLength, 0, nullptr, nullptr,
                             &infoLength)) {
        return false;
    }
    // The decoded structure points into its own buffer; operator new aligns it for any type.
    std::vector<BYTE> infoBuffer(infoLength);
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der, derLength, 0, nullptr, infoBuffer.data(),
                             &infoLength)) {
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
    return Sha256OpenFile(provider, file.get(), digest, size);
}

bool Sha256OpenFile(HCRYPTPROV provider, HANDLE file, Sha256Digest& digest, uint64_t& size) {
    uint64_t total = 0;
    if (UseShaExtensions()) {
        ShaExtensionsSha256 hash;
        const bool read = ReadWholeFile(file, total, [&](const BYTE* data, DWORD got) {
            hash.Update(data, got);
            return true;
        });
        if (!read) return false;
        digest = hash.Finish();
        size = total;
        return true;
    }

    CryptHash hash;
    if (!CryptCreateHash(provider, kAlgSha256, 0, 0, hash.receive())) return false;
    const bool read = ReadWholeFile(
        file, total, [&](const BYTE* data, DWORD got) { return CryptHashData(hash.get(), data, got, 0) != FALSE; });
    if (!read) return false;
    DWORD digestLength = static_cast<DWORD>(digest.size());
    if (!CryptGetHashParam(hash.get(), HP_HASHVAL, digest.data(), &digestLength, 0)) return false;
    if (digestLength != digest.size()) {
        SetLastError(NTE_BAD_HASH);
        return false;
    }
    size = total;
    return true;
}

struct Sha256Stream::State {
    bool extensions = false;
    ShaExtensionsSha256 fast;
    CryptHash slow;
};

Sha256Stream::Sha256Stream() : m_state(new State) {}
Sha256Stream::~Sha256Stream() { delete m_state; }

bool Sha256Stream::Begin(HCRYPTPROV provider) {
    m_state->extensions = UseShaExtensions();
    m_state->fast = ShaExtensionsSha256();
    if (m_state->extensions) return true;
    return CryptCreateHash(provider, kAlgSha256, 0, 0, m_state->slow.receive()) != FALSE;
}

bool Sha256Stream::Update(const void* data, std::size_t size) {
    if (m_state->extensions) {
        m_state->fast.Update(static_cast<const uint8_t*>(data), size);
        return true;
    }
    return HashBytes(m_state->slow.get(), data, size);
}

bool Sha256Stream::Finish(Sha256Digest& digest) {
    if (m_state->extensions) {
        digest = m_state->fast.Finish();
        return true;
    }
    DWORD digestLength = static_cast<DWORD>(digest.size());
    if (!CryptGetHashParam(m_state->slow.get(), HP_HASHVAL, digest.data(), &digestLength, 0)) return false;
    return digestLength == digest.size();
}

bool ComputeHmacSha256(HCRYPTPROV provider, const uint8_t* key, std::size_t keySize, const uint8_t* data,
                       std::size_t dataSize, Sha256Digest& digest) {
    constexpr std::size_t kBlock = 64;
    uint8_t block[kBlock] = {};
    if (keySize > kBlock) {
        Sha256Digest shortened{};
        Sha256Stream keyHash;
        if (!keyHash.Begin(provider) || !keyHash.Update(key, keySize) || !keyHash.Finish(shortened)) return false;
        std::memcpy(block, shortened.data(), shortened.size());
    } else if (keySize > 0) {
        std::memcpy(block, key, keySize);
    }
    uint8_t pad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<uint8_t>(block[i] ^ 0x36);
    Sha256Digest inner{};
    Sha256Stream innerHash;
    if (!innerHash.Begin(provider) || !innerHash.Update(pad, kBlock) || !innerHash.Update(data, dataSize) ||
        !innerHash.Finish(inner)) {
        return false;
    }
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<uint8_t>(block[i] ^ 0x5c);
    Sha256Stream outerHash;
    return outerHash.Begin(provider) && outerHash.Update(pad, kBlock) && outerHash.Update(inner.data(), inner.size()) &&
           outerHash.Finish(digest);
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
