#include "upgrade/package_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivora {
namespace {

const std::string kKeyA = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----";
const std::string kKeyB = "-----BEGIN PUBLIC KEY-----\nBBBB\nBBBB\n-----END PUBLIC KEY-----";

TEST(SplitPemKeys, FindsEachBlockInOrder) {
    const struct {
        const char* label;
        std::string text;
        std::vector<std::string> keys;
    } cases[] = {
        {"nothing", "", {}},
        {"one key with its line end", kKeyA + "\n", {kKeyA}},
        {"two keys, CRLF between", kKeyA + "\r\n" + kKeyB + "\r\n", {kKeyA, kKeyB}},
        {"comment text around", "root 1\n" + kKeyB + "\nroot 2\n" + kKeyA + "\n", {kKeyB, kKeyA}},
        {"a block without its end is no key", kKeyA + "\n-----BEGIN PUBLIC KEY-----\nCCCC\n", {kKeyA}},
        {"a private key is no public key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitPemKeys(c.text), c.keys) << c.label;
}

TEST(PackageCheckOf, AnswersEachTrustRuleAsTheLauncherReportsIt) {
    using C = PackageCheck;
    using R = TrustRule;
    const struct {
        TrustRule rule;
        PackageCheck check;
    } cases[] = {
        {R::Accepted, C::Verified},
        {R::SignatureSize, C::BadSignature},
        {R::CertificateUnreadable, C::BadCertificate},
        {R::CertificateMalformed, C::BadCertificate},
        {R::TooFewRootSignatures, C::BadCertificate},
        {R::WrongProduct, C::BadCertificate},
        {R::SerialRevoked, C::CertificateRevoked},
        {R::NotYetValid, C::CertificateOutOfDate},
        {R::Expired, C::CertificateOutOfDate},
        {R::ReleaseKeyUnusable, C::BadCertificate},
        {R::RootSignatureForbidden, C::BadSignature},
        {R::NotSigned, C::BadSignature},
        {R::CheckFailed, C::BadSignature},
        {R::ManifestMalformed, C::BadManifest},
        {R::WrongVersion, C::WrongVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(TrustRuleName(c.rule));
        EXPECT_STREQ(PackageCheckName(PackageCheckOf(c.rule)), PackageCheckName(c.check));
    }
}

}  // namespace
}  // namespace mivora
