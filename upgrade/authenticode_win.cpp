/*
 * Puts CryptoAPI and Win32 file reads behind the hashing, signature and image interfaces of the
 * Authenticode check. A hash is started on the borrowed provider, fed in pieces through Update and
 * closed with Finish; a signature check imports the signer's key first. The image source reads at
 * explicit offsets from a borrowed handle.
 */
#include "upgrade/authenticode_win.h"

#include <algorithm>
#include <limits>

#include "platform/crypto_win.h"

namespace mivora {
namespace {

class CryptoApiHasher final : public Sha256Hasher {
public:
    bool Begin(HCRYPTPROV provider) { return m_stream.Begin(provider); }
    bool Update(std::string_view bytes) override { return m_stream.Update(bytes.data(), bytes.size()); }
    bool Finish(Sha256Digest& out) override { return m_stream.Finish(out); }

private:
    Sha256Stream m_stream;
};

}  // namespace

std::unique_ptr<Sha256Hasher> CryptoApiAuthenticode::StartSha256() {
    auto hasher = std::make_unique<CryptoApiHasher>();
    // A hash that could not be begun is not handed out, so callers must test for null before
    // feeding it.
    if (!hasher->Begin(m_provider)) return nullptr;
    return hasher;
}

SignatureResult CryptoApiAuthenticode::VerifyRsaSha256(const std::vector<uint8_t>& spki, std::string_view message,
                                                       std::string_view signature) {
    CryptKey key;
    if (!ImportDerPublicKey(m_provider, spki.data(), spki.size(), key)) return SignatureResult::Failed;
    return VerifyRsaSha256Signature(m_provider, key.get(), message, signature) ? SignatureResult::Valid
                                                                               : SignatureResult::Invalid;
}

uint64_t HandleImageSource::Size() {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_file, &size) || size.QuadPart < 0) return 0;
    return static_cast<uint64_t>(size.QuadPart);
}

bool HandleImageSource::Read(uint64_t offset, std::size_t count, char* out) {
    // Positioned reads: the hold's handle keeps no position of interest to anyone else.
    while (count > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        // The cap keeps a count above 32 bits from being cut by the cast; the loop fetches the
        // rest.
        const auto want = static_cast<DWORD>(std::min<std::size_t>(count, std::numeric_limits<DWORD>::max() / 2));
        DWORD got = 0;
        // Reaching the end of the file before the count is met is a failure, though part of out
        // may already be written.
        if (!ReadFile(m_file, out, want, &got, &at) || got == 0) return false;
        offset += got;
        out += got;
        count -= got;
    }
    return true;
}

}  // namespace mivora
