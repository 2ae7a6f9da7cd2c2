// The release key certificate (wire/certificate.h), read two ways from the same bytes.
//
// As text: whatever ParseCertificate accepts formats back to the very same bytes (the roots sign the
// body as written), keeps every bound of the format, and its body is a prefix of the text; what it
// refuses gets a one-line reason and leaves the output alone.
// As a Certificate built field by field: what formats within the bounds parses back to the same
// fields, and FormatUtcTime and ParseUtcTime undo each other for every second from 1970 to 9999.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "wire/certificate.h"

namespace mivora {
namespace {

constexpr int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z

bool SameCertificate(const Certificate& a, const Certificate& b) {
    return a.product == b.product && a.serial == b.serial && a.notBefore == b.notBefore && a.notAfter == b.notAfter &&
           a.releaseKey == b.releaseKey && a.signatures == b.signatures;
}

Certificate Untouched() {
    Certificate c;
    c.product = "untouched";
    c.serial = 77;
    return c;
}

void CheckParsed(const Certificate& certificate, std::string_view text) {
    FUZZ_CHECK(FormatCertificate(certificate) == text);
    FUZZ_CHECK(text.size() <= kMaxCertificateBytes);
    const std::string body = CertificateSignedBytes(certificate);
    FUZZ_CHECK(text.substr(0, body.size()) == body);
    FUZZ_CHECK(IsProductName(certificate.product));
    FUZZ_CHECK(certificate.serial >= 1);
    FUZZ_CHECK(certificate.notBefore >= 0 && certificate.notBefore < certificate.notAfter &&
               certificate.notAfter <= kLastSecond);
    FUZZ_CHECK(!certificate.releaseKey.empty() && certificate.releaseKey.size() <= kMaxCertificateKeyBytes);
    FUZZ_CHECK(!certificate.signatures.empty() && certificate.signatures.size() <= kMaxRootSignatures);
    for (std::size_t i = 0; i < certificate.signatures.size(); ++i) {
        FUZZ_CHECK(certificate.signatures[i].size() == kRootSignatureBytes);
        if (i > 0) FUZZ_CHECK(HexOf(certificate.signatures[i - 1]) < HexOf(certificate.signatures[i]));
    }
}

void FuzzText(std::string_view text) {
    fuzz::CheckParseOrRefuse(text, Untouched(), ParseCertificate, CheckParsed, SameCertificate);
}

void FuzzFields(FuzzedDataProvider& in) {
    Certificate certificate;
    certificate.product = in.ConsumeBool() ? "MIVORA" : in.ConsumeRandomLengthString(40);
    certificate.serial = in.ConsumeIntegral<uint32_t>();
    certificate.notBefore = in.ConsumeIntegralInRange<int64_t>(0, kLastSecond);
    certificate.notAfter = in.ConsumeIntegralInRange<int64_t>(0, kLastSecond);
    certificate.releaseKey = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1100));
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 9);
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> signature(kRootSignatureBytes, in.ConsumeIntegral<uint8_t>());
        signature[0] = static_cast<uint8_t>(i);  // distinct, so only the count and size rules apply
        certificate.signatures.push_back(std::move(signature));
    }

    for (const int64_t second : {certificate.notBefore, certificate.notAfter}) {
        int64_t back = -1;
        FUZZ_CHECK(ParseUtcTime(FormatUtcTime(second), back) && back == second);
    }

    const bool keepsTheRules = IsProductName(certificate.product) && certificate.serial >= 1 &&
                               certificate.notBefore < certificate.notAfter && !certificate.releaseKey.empty() &&
                               certificate.releaseKey.size() <= kMaxCertificateKeyBytes &&
                               !certificate.signatures.empty() && certificate.signatures.size() <= kMaxRootSignatures;
    const std::string text = FormatCertificate(certificate);
    Certificate back = Untouched();
    std::string error;
    const bool parsed = ParseCertificate(text, back, &error);
    FUZZ_CHECK(parsed == keepsTheRules);
    if (parsed) {
        std::sort(certificate.signatures.begin(), certificate.signatures.end());
        FUZZ_CHECK(SameCertificate(back, certificate));
        CheckParsed(back, text);
    }
}

}  // namespace
}  // namespace mivora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mivora::FuzzText(std::string_view(reinterpret_cast<const char*>(data), size));
    FuzzedDataProvider in(data, size);
    mivora::FuzzFields(in);
    return 0;
}
