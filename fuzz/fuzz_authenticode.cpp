// The Authenticode reader (wire/authenticode.h): a downloaded file is read by it before anything
// else trusts it. The input is the whole file. Checks, besides no crash:
// - the layout: only a file starting with "MZ" is executable; an image's digest ranges are in file
//   order, non-empty, never overlap, stay inside the file and before the certificate table;
// - the signature walk: what parses is over an RSA key, its signed attributes are re-tagged as a
//   SET, and its indirect data and signature are bytes of the input;
// - the whole check, with OpenSSL behind it: with no pin nothing is accepted, and a data file is
//   exactly what does not start with "MZ".
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "wire/authenticode.h"

namespace mivora {
namespace {

class OpenSslStream final : public Sha256Stream {
public:
    OpenSslStream() : m_context(EVP_MD_CTX_new()) {}
    ~OpenSslStream() override { EVP_MD_CTX_free(m_context); }
    OpenSslStream(const OpenSslStream&) = delete;
    OpenSslStream& operator=(const OpenSslStream&) = delete;
    bool Start() { return m_context && EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) == 1; }
    bool Update(std::string_view bytes) override {
        return EVP_DigestUpdate(m_context, bytes.data(), bytes.size()) == 1;
    }
    bool Finish(Sha256Digest& out) override {
        unsigned int size = 0;
        return EVP_DigestFinal_ex(m_context, out.data(), &size) == 1;
    }

private:
    EVP_MD_CTX* m_context;
};

class OpenSslBackEnd final : public AuthenticodeBackEnd {
public:
    std::unique_ptr<Sha256Stream> StartSha256() override {
        auto stream = std::make_unique<OpenSslStream>();
        if (!stream->Start()) return nullptr;
        return stream;
    }
    SignatureResult VerifyRsaSha256(const std::vector<uint8_t>& spki, std::string_view message,
                                    std::string_view signature) override {
        const unsigned char* der = spki.data();
        EVP_PKEY* key = d2i_PUBKEY(nullptr, &der, static_cast<long>(spki.size()));
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        SignatureResult result = SignatureResult::Failed;
        if (key && context && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1) {
            const int verified =
                EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
            result = verified == 1 ? SignatureResult::Valid : SignatureResult::Invalid;
        }
        EVP_MD_CTX_free(context);
        EVP_PKEY_free(key);
        return result;
    }
};

class BytesSource final : public ImageSource {
public:
    explicit BytesSource(std::string_view bytes) : m_bytes(bytes) {}
    uint64_t Size() override { return m_bytes.size(); }
    bool Read(uint64_t offset, std::size_t count, char* out) override {
        if (offset > m_bytes.size() || count > m_bytes.size() - offset) return false;
        m_bytes.copy(out, count, offset);
        return true;
    }

private:
    std::string_view m_bytes;
};

bool IsPartOf(std::string_view part, std::string_view whole) {
    return part.empty() || whole.find(part) != std::string_view::npos;
}

}  // namespace
}  // namespace mivora

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mivora;
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    const bool mz = file.substr(0, 2) == "MZ";

    ImageLayout layout;
    std::string why;
    const ImageKind kind = ReadImageLayout(file.substr(0, kImageHeadBytes), size, layout, &why);
    FUZZ_CHECK((kind == ImageKind::NotExecutable) == !mz);
    if (kind == ImageKind::Image) {
        uint64_t end = 0;
        for (const ByteRange& range : layout.digestRanges) {
            FUZZ_CHECK(range.length > 0 && range.offset >= end && range.offset + range.length <= size);
            end = range.offset + range.length;
        }
        if (layout.Signed()) FUZZ_CHECK(end <= layout.certificateOffset);
        if (layout.Signed() && layout.certificateOffset <= size) {
            AuthenticodeSignature signature;
            if (ParseAuthenticodeSignature(file.substr(layout.certificateOffset, layout.certificateSize), signature,
                                           &why)) {
                FUZZ_CHECK(IsRsaPublicKey(signature.signerPublicKey));
                FUZZ_CHECK(!signature.signedAttributes.empty() && signature.signedAttributes[0] == '\x31');
                FUZZ_CHECK(IsPartOf(signature.indirectData, file) && IsPartOf(signature.signature, file));
            }
        }
    }

    BytesSource source(file);
    OpenSslBackEnd backEnd;
    const PublisherVerdict verdict = CheckPublisher(source, {}, backEnd);
    FUZZ_CHECK(verdict.check != PublisherCheck::Accepted);
    FUZZ_CHECK((verdict.check == PublisherCheck::NotExecutable) == !mz);
    FUZZ_CHECK(!DescribePublisherVerdict("Upgrader.exe", verdict, {}).empty());
    return 0;
}
