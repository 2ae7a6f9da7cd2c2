// The Authenticode reader (wire/authenticode.h): a downloaded file is read by it before anything
// else trusts it. The input is the whole file. Checks, besides no crash:
// - the layout: only a file starting with "MZ" is executable; an image's digest ranges are in file
//   order, non-empty, never overlap, stay inside the file and before the certificate table;
// - the signature walk: what parses is over an RSA key, its signed attributes are re-tagged as a
//   SET, and its indirect data and signature are bytes of the input;
// - the whole check, with OpenSSL behind it: with no pin nothing is accepted, and a data file is
//   exactly what does not start with "MZ".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "tools/release/authenticode_openssl.h"
#include "wire/authenticode.h"

namespace mivora {
namespace {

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
    OpenSslAuthenticode backEnd;
    const PublisherVerdict verdict = CheckPublisher(source, {}, backEnd);
    FUZZ_CHECK(verdict.check != PublisherCheck::Accepted);
    FUZZ_CHECK((verdict.check == PublisherCheck::NotExecutable) == !mz);
    FUZZ_CHECK(!DescribePublisherVerdict("Upgrader.exe", verdict, {}).empty());
    return 0;
}
