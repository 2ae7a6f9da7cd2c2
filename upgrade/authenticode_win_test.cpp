// The Authenticode check on CryptoAPI, as the launcher runs it: real images that osslsigncode signed
// at build time (upgrade/CMakeLists.txt), written to a temporary folder, changed in one way per case
// and read through an open handle as the package's hold keeps them.
#include "upgrade/authenticode_win.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/crypto_win.h"
#include "platform/handle_win.h"
#include "upgrade/test_package_win.h"
#include "wire/test_authenticode.h"

namespace mivora {
namespace {

const std::wstring kImages = kFixtures + L"authenticode\\";

std::vector<uint8_t> BytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

class AuthenticodeWinTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(AcquireVerifyProvider(m_provider)) << GetLastError();
        wchar_t temp[MAX_PATH + 1] = {};
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        m_file = std::wstring(temp) + L"mivora-authenticode-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    }
    void TearDown() override { DeleteFileW(m_file.c_str()); }

    PublisherPin PinOf(const wchar_t* spki) {
        Sha256Digest pin{};
        uint64_t size = 0;
        EXPECT_TRUE(Sha256File(m_provider.get(), kImages + spki, pin, size)) << GetLastError();
        return pin;
    }

    // The check of `bytes` written to a file and read back through a handle opened as a hold opens it.
    PublisherVerdict Check(const std::string& bytes, const std::vector<PublisherPin>& pins) {
        EXPECT_TRUE(WriteWholeFile(m_file, bytes));
        UniqueHandle file(
            CreateFileW(m_file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        EXPECT_TRUE(file) << GetLastError();
        HandleImageSource source(file.get());
        CryptoApiAuthenticode backEnd(m_provider.get());
        return CheckPublisher(source, pins, backEnd);
    }

    CryptProvider m_provider;
    std::wstring m_file;
};

// Each step the back end takes a part in (the hashes, the RSA check, the reads through the handle)
// decides a case here; the reading of the structure itself is tested on Linux (wire/).
TEST_F(AuthenticodeWinTest, CheckTable) {
    struct Case {
        const char* what;
        const wchar_t* file;
        std::function<void(std::string&)> change;
        PublisherCheck expected;
        const wchar_t* signer;  // the key the verdict names, or nullptr where none parsed
    };
    const auto none = [](std::string&) {};
    const Case cases[] = {
        {"signed by the publisher", L"publisher64.exe", none, PublisherCheck::Accepted, L"publisher.spki.der"},
        {"signed by another key", L"other64.exe", none, PublisherCheck::UnknownPublisher, L"other.spki.der"},
        {"unsigned", L"app64.exe", none, PublisherCheck::Unsigned, nullptr},
        {"a byte of code changed after signing", L"publisher64.exe", [](std::string& b) { Flip(b, 0x500); },
         PublisherCheck::DigestMismatch, L"publisher.spki.der"},
        {"the signature's last byte changed", L"publisher64.exe",
         [](std::string& b) {
             const std::string signature = SignatureOf(b).signature;
             Flip(b, Find(b, signature) + signature.size() - 1);
         },
         PublisherCheck::SignatureInvalid, nullptr},
        {"the signed messageDigest changed", L"publisher64.exe",
         [](std::string& b) {
             const Sha256Digest digest = SignatureOf(b).messageDigest;
             Flip(b, Find(b, std::string(digest.begin(), digest.end())));
         },
         PublisherCheck::AttributesMismatch, nullptr},
        {"the signature cut short", L"publisher64.exe", [](std::string& b) { b.resize(b.size() - 100); },
         PublisherCheck::SignatureMalformed, nullptr},
        {"a data file", L"publisher64.exe", [](std::string& b) { b = "some data\n"; }, PublisherCheck::NotExecutable,
         nullptr},
    };
    const std::vector<PublisherPin> pins = {PinOf(L"publisher.spki.der")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = ReadBytes(kImages + c.file);
        ASSERT_FALSE(bytes.empty());
        c.change(bytes);
        const PublisherVerdict verdict = Check(bytes, pins);
        EXPECT_STREQ(PublisherCheckName(verdict.check), PublisherCheckName(c.expected)) << verdict.why;
        if (c.signer) {
            EXPECT_EQ(PinHex(verdict.signer), PinHex(PinOf(c.signer)));
        }
    }
}

// The digest CryptoAPI hashes over the ranges is the one osslsigncode reported calculating.
TEST_F(AuthenticodeWinTest, ImageDigestIsTheOneOsslsigncodeReports) {
    const std::string bytes = ReadBytes(kImages + L"publisher64.exe");
    const std::string report = ReadBytes(kImages + L"publisher64.verify");
    CryptoApiAuthenticode backEnd(m_provider.get());
    auto hasher = backEnd.StartSha256();
    ASSERT_TRUE(hasher);
    for (const ByteRange& range : LayoutOf(bytes).digestRanges) {
        ASSERT_TRUE(hasher->Update(std::string_view(bytes).substr(range.offset, range.length)));
    }
    Sha256Digest digest{};
    ASSERT_TRUE(hasher->Finish(digest));
    std::string hex = PinHex(digest);
    for (char& c : hex) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(report.find("Calculated message digest : " + hex), std::string::npos) << hex << "\n" << report;
}

// The signer's signature checks under its own key, not under another RSA key; an EC key is no key
// CryptoAPI takes here, so the answer is Failed rather than a verdict.
TEST_F(AuthenticodeWinTest, VerifiesUnderTheSignersKeyOnly) {
    const AuthenticodeSignature signature = SignatureOf(ReadBytes(kImages + L"publisher64.exe"));
    CryptoApiAuthenticode backEnd(m_provider.get());
    struct Case {
        const wchar_t* key;
        SignatureResult expected;
    };
    for (const Case& c :
         {Case{L"publisher.spki.der", SignatureResult::Valid}, Case{L"other.spki.der", SignatureResult::Invalid},
          Case{L"ec.spki.der", SignatureResult::Failed}}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.key)));
        EXPECT_EQ(backEnd.VerifyRsaSha256(BytesOf(ReadBytes(kImages + c.key)), signature.signedAttributes,
                                          signature.signature),
                  c.expected);
    }
    EXPECT_EQ(backEnd.VerifyRsaSha256(signature.signerPublicKey, signature.signedAttributes, signature.signature),
              SignatureResult::Valid);
}

// Reads at offsets through the handle, each read exact: a read past the end fails rather than
// coming back short.
TEST_F(AuthenticodeWinTest, HandleSourceReadsExactly) {
    const std::string bytes = ReadBytes(kImages + L"publisher64.exe");
    ASSERT_TRUE(WriteWholeFile(m_file, bytes));
    UniqueHandle file(CreateFileW(m_file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    HandleImageSource source(file.get());
    EXPECT_EQ(source.Size(), bytes.size());
    std::string part(16, '\0');
    ASSERT_TRUE(source.Read(bytes.size() - 16, 16, part.data()));
    EXPECT_EQ(part, bytes.substr(bytes.size() - 16));
    ASSERT_TRUE(source.Read(0, 2, part.data()));
    EXPECT_EQ(part.substr(0, 2), "MZ");
    EXPECT_FALSE(source.Read(bytes.size() - 8, 16, part.data()));
}

}  // namespace
}  // namespace mivora
