/*
 * Makes, loads and converts RSA-3072 keys, signs and verifies with them, and computes SHA-256
 * digests, all through OpenSSL. The loaders, from PEM or DER, parse into a local owner, pass
 * CheckSigningKey and only then move the key to the caller, so a failed load leaves the caller's
 * earlier key in place. Signing and verifying set the same digest and padding, which must change
 * together. Failures go through SetError, which also empties the thread's OpenSSL error queue;
 * nothing else is kept between calls.
 */
#include "tools/release/rsa_keys.h"

#include "tools/release/file_io.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mivora {
namespace {

// A PEM key file is a few KiB; anything much larger is not a key.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
constexpr std::size_t kHashChunkBytes = 64 * 1024;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// EVP_MD_CTX_free also frees the key context made by the sign and verify set-up, so keyCtx is
// never freed by itself.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Key text is secret for the private half: wipe the copy before the memory goes back.
class SecretText {
public:
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { OPENSSL_cleanse(m_text.data(), m_text.size()); }
    std::string m_text;
};

// The message is already built when the queue is cleared, so text taken from errno is not
// disturbed. A caller passing null learns only that the call failed.
void SetError(std::string* error, std::string message) {
    ERR_clear_error();
    if (error) *error = std::move(message);
}

bool Contains(const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; }

// Without a terminal nobody can type a passphrase; fail at once instead of waiting on stdin.
int RefusePassphrase(char*, int, int, void*) { return -1; }

// The type is checked before the size because other keys have a bit count too: a P-256 key would
// otherwise be reported as RSA-256. The size must match exactly, since SignSha256 accepts only
// 3072 / 8 = 384 bytes; RSA-4096 would give 512.
bool CheckSigningKey(EVP_PKEY* key, const std::string& path, std::string* error) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        SetError(error, "key " + path + " is not an RSA key; packages are signed with RSA-3072");
        return false;
    }
    const int bits = EVP_PKEY_get_bits(key);
    if (bits != kSigningKeyBits) {
        SetError(error, "key " + path + " is RSA-" + std::to_string(bits) + "; packages are signed with RSA-3072");
        return false;
    }
    return true;
}

// BIO_get_mem_data only lends a pointer into the BIO's buffer, so the text is copied to outlive
// it. An empty BIO counts as a failure.
bool MemoryBioText(BIO* bio, std::string& out) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || !data) return false;
    out.assign(data, static_cast<std::size_t>(length));
    return true;
}

}  // namespace

bool GenerateKeyPair(const std::string& privatePath, const std::string& publicPath, std::string* error) {
    // Both paths are checked before the first write, so an existing public key file stops the run
    // before a private one is made.
    for (const std::string& path : {privatePath, publicPath}) {
        if (PathExists(path)) {
            SetError(error, path + " already exists; a key is never overwritten");
            return false;
        }
    }
    // The key size travels as a variadic argument that OpenSSL reads as size_t, so the int
    // constant needs the cast.
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kSigningKeyBits)));
    if (!key) {
        SetError(error, "OpenSSL could not generate an RSA-3072 key");
        return false;
    }
    BioPtr privateBio(BIO_new(BIO_s_mem()));
    BioPtr publicBio(BIO_new(BIO_s_mem()));
    SecretText privatePem;
    std::string publicPem;
    // No cipher is given, so the private key is written without a passphrase. The tests run left
    // to right: text is copied out only after both PEM writes succeeded.
    if (!privateBio || !publicBio ||
        !PEM_write_bio_PrivateKey(privateBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
        !PEM_write_bio_PUBKEY(publicBio.get(), key.get()) || !MemoryBioText(privateBio.get(), privatePem.m_text) ||
        !MemoryBioText(publicBio.get(), publicPem)) {
        SetError(error, "OpenSSL could not write the key as PEM");
        return false;
    }
    if (!CreateNewFile(privatePath, privatePem.m_text, 0600, error)) return false;
    if (!CreateNewFile(publicPath, publicPem, 0644, error)) {
        // Half a key pair is worse than none: the next run would refuse to overwrite it.
        ::unlink(privatePath.c_str());
        return false;
    }
    return true;
}

bool LoadPrivateKey(const std::string& path, EvpPkeyPtr& key, std::string* error) {
    SecretText pem;
    if (!ReadWholeFile(path, kMaxKeyFileBytes, pem.m_text, error)) return false;
    // The BIO reads from pem's buffer without copying it, so pem must outlive the BIO; being
    // declared earlier, it is destroyed later.
    BioPtr bio(BIO_new_mem_buf(pem.m_text.data(), static_cast<int>(pem.m_text.size())));
    pem_password_cb* askPassphrase = ::isatty(STDIN_FILENO) ? nullptr : RefusePassphrase;
    EvpPkeyPtr loaded(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, askPassphrase, nullptr) : nullptr);
    if (!loaded) {
        // The reason is worked out from the text only after loading failed. ENCRYPTED stands in
        // the PKCS#8 header and in the older Proc-Type line, so one search covers both formats.
        if (Contains(pem.m_text, "-----BEGIN PUBLIC KEY-----")) {
            SetError(error, path + " is a public key; signing needs the private key");
        } else if (Contains(pem.m_text, "ENCRYPTED")) {
            SetError(error, "cannot decrypt " + path + " (wrong passphrase, or no terminal to type it)");
        } else {
            SetError(error, path + " is not a PEM private key");
        }
        return false;
    }
    if (!CheckSigningKey(loaded.get(), path, error)) return false;
    key = std::move(loaded);
    return true;
}

bool LoadPublicKey(const std::string& path, EvpPkeyPtr& key, std::string* error) {
    std::string pem;
    if (!ReadWholeFile(path, kMaxKeyFileBytes, pem, error)) return false;
    // This ending is shared by the plain, RSA and ENCRYPTED private key labels, so one search
    // finds each of them.
    if (Contains(pem, "PRIVATE KEY-----")) {
        // Never parse the secret half where only the public one belongs.
        SetError(error, path + " is a private key; verification takes the public key (public.pem)");
        return false;
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EvpPkeyPtr loaded(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!loaded) {
        SetError(error, path + " is not a PEM public key (SubjectPublicKeyInfo)");
        return false;
    }
    if (!CheckSigningKey(loaded.get(), path, error)) return false;
    key = std::move(loaded);
    return true;
}

// Given a null pointer, i2d_PUBKEY allocates the buffer itself, which must go back through
// OPENSSL_free. It writes only the public half, so a private key may be passed too.
bool PublicKeyDer(EVP_PKEY* key, std::vector<uint8_t>& der, std::string* error) {
    unsigned char* bytes = nullptr;
    const int length = i2d_PUBKEY(key, &bytes);
    if (length <= 0 || !bytes) {
        SetError(error, "OpenSSL could not write the public key as DER");
        return false;
    }
    der.assign(bytes, bytes + length);
    OPENSSL_free(bytes);
    return true;
}

bool PublicKeyFromDer(const std::vector<uint8_t>& der, const std::string& name, EvpPkeyPtr& key, std::string* error) {
    const unsigned char* cursor = der.data();
    EvpPkeyPtr loaded(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
    // d2i_PUBKEY moves cursor past what it parsed and ignores the rest. Requiring it to stop at
    // the very end rejects trailing bytes, which would load as the same key yet change its
    // KeyFingerprint.
    if (!loaded || cursor != der.data() + der.size()) {
        SetError(error, name + " is not a DER public key (SubjectPublicKeyInfo)");
        return false;
    }
    if (!CheckSigningKey(loaded.get(), name, error)) return false;
    key = std::move(loaded);
    return true;
}

std::string KeyFingerprint(const std::vector<uint8_t>& der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 8) return "?";
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    // Eight bytes make 16 digits, high half first: 0xA3 becomes "a3".
    for (unsigned int i = 0; i < 8; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

bool SignSha256(EVP_PKEY* privateKey, const std::string& data, std::vector<uint8_t>& signature, std::string* error) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyCtx = nullptr;  // owned by ctx
    std::size_t length = 0;
    std::vector<uint8_t> out;
    // With a null output, EVP_DigestSign only reports the space needed, 384 bytes for RSA-3072;
    // nothing is signed yet.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &keyCtx, EVP_sha256(), nullptr, privateKey) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
            1) {
        SetError(error, "OpenSSL could not sign");
        return false;
    }
    out.resize(length);
    // Here length goes in as the buffer's capacity and comes back as the size written. An RSA-2048
    // key would fail here with 256 bytes. The caller's signature is replaced only after this
    // check.
    if (EVP_DigestSign(ctx.get(), out.data(), &length, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1 ||
        length != kSignatureBytes) {
        SetError(error, "OpenSSL could not sign");
        return false;
    }
    signature = std::move(out);
    return true;
}

bool VerifySha256(EVP_PKEY* publicKey, std::string_view data, std::string_view signature, std::string* error) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyCtx = nullptr;  // owned by ctx
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &keyCtx, EVP_sha256(), nullptr, publicKey) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) != 1) {
        SetError(error, "OpenSSL could not start a verification");
        return false;
    }
    const int result =
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // Any result but 1 ends as false with empty text, so a message in *error means that the set-up
    // failed. The call also clears what a failed verification left in OpenSSL's queue.
    SetError(error, "");
    return result == 1;
}

// Neither rewinds nor closes fd, so hashing the same descriptor again needs a seek first. size is
// set only on success and counts the bytes really read, so it belongs to the digest even if the
// file changes meanwhile.
bool Sha256OfFile(int fd, const std::string& path, std::array<uint8_t, 32>& digest, uint64_t& size,
                  std::string* error) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        SetError(error, "OpenSSL could not start SHA-256");
        return false;
    }
    std::vector<uint8_t> buffer(kHashChunkBytes);
    uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            // A signal can interrupt read before any byte arrives; nothing is lost, so the read is
            // simply repeated.
            if (errno == EINTR) continue;
            SetError(error, "cannot read " + path + ": " + std::strerror(errno));
            return false;
        }
        if (got == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
        total += static_cast<uint64_t>(got);
    }
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
        SetError(error, "OpenSSL could not finish SHA-256");
        return false;
    }
    size = total;
    return true;
}

bool Sha256OfBytes(const std::string& data, std::array<uint8_t, 32>& digest, std::string* error) {
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        SetError(error, "OpenSSL could not hash with SHA-256");
        return false;
    }
    return true;
}

}  // namespace mivora
