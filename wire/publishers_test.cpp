/*
 * Builds publisher rules, signs them with real RSA keys and runs them through formatting, parsing
 * and judging. The tests share three keys, made at first use, and name them by index: a rule lists
 * the indexes that sign it, a checker the indexes its launcher holds as roots. Comparing the two
 * lists tells how many signatures should count. The parser cases break one property at a time; the
 * judge cases are rows of a table, with the checks on the verdict written once below it.
 */
#include "wire/publishers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wire/certificate.h"

namespace mivora {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Real RSA-3072 roots, made once: the rule's signatures are checked by OpenSSL as the release tool
// checks them.
struct Roots {
    // The place in this list is the number that Rule's signers and the checker's `trusted` refer
    // to.
    std::vector<KeyPtr> keys;
    Roots() {
        for (int i = 0; i < 3; ++i) keys.emplace_back(EVP_RSA_gen(3072), EVP_PKEY_free);
    }
};

const Roots& TheRoots() {
    static const Roots roots;
    return roots;
}

// Signs in two calls: the first, with no buffer, asks for the size, and the second writes the
// signature. No padding is set, so OpenSSL uses its default for RSA keys, PKCS#1 v1.5, which gives
// the same bytes each time for the same key and message. EXPECT is used because gtest's ASSERT
// macros need a function that returns void.
std::vector<uint8_t> Sign(EVP_PKEY* key, const std::string& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t size = 0;
    EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()),
              1);
    std::vector<uint8_t> signature(size);
    EXPECT_EQ(EVP_DigestSign(context.get(), signature.data(), &size,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    return signature;
}

// The roots a launcher was built with, by their place in `trusted` (indexes into TheRoots()).
class OpenSslRoots final : public SignatureChecker {
public:
    explicit OpenSslRoots(std::vector<int> trusted) : m_trusted(std::move(trusted)) {}
    // `key` is a place in m_trusted, which in turn gives the index of the real key: with trusted
    // {0, 1}, key 1 is root 1; with {0, 0}, key 1 is root 0 again. Failed means the check could
    // not be set up; a signature that does not verify is Invalid.
    SignatureResult Verify(TrustKey key, std::string_view message, std::string_view signature) override {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr,
                                 TheRoots().keys[m_trusted.at(key)].get()) != 1) {
            return SignatureResult::Failed;
        }
        return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                message.size()) == 1
                   ? SignatureResult::Valid
                   : SignatureResult::Invalid;
    }
    // Publisher rules are verified with the root keys directly, so no release key is needed here.
    bool ImportReleaseKey(const std::vector<uint8_t>&, TrustKey&) override { return false; }
    // Comparing indexes is enough, since each index in TheRoots() has a key generated on its own.
    // With {0, 0}, places 0 and 1 are the same key.
    bool SameKey(TrustKey a, TrustKey b) override { return m_trusted.at(a) == m_trusted.at(b); }
    std::size_t Count() const { return m_trusted.size(); }

private:
    std::vector<int> m_trusted;
};

// The last byte differs from the rest, so a pin read in the wrong byte order would not compare
// equal. Pin(0x3f) is 31 bytes of 3f and then 40.
PublisherPin Pin(uint8_t fill) {
    PublisherPin pin{};
    pin.fill(fill);
    pin[31] = static_cast<uint8_t>(fill + 1);
    return pin;
}

PublisherRule Rule(uint32_t serial, const std::vector<int>& signers, std::string product = "MIVORA") {
    PublisherRule rule;
    rule.product = std::move(product);
    rule.serial = serial;
    rule.pins = {Pin(0x3f), Pin(0x9c)};
    for (const int signer : signers) {
        // The signed bytes leave the signatures out, so each signer signs the same text although
        // the list grows in this loop.
        rule.signatures.push_back(Sign(TheRoots().keys[signer].get(), PublisherRuleSignedBytes(rule)));
    }
    return rule;
}

TEST(PublisherRule, FormatsAndParsesBack) {
    const PublisherRule rule = Rule(3, {0, 1});
    const std::string text = FormatPublisherRule(rule);
    // 62 is 28 for the first line, 15 for the product line, 9 for the serial line and 10 for the
    // start of the pin line, LFs included.
    EXPECT_EQ(text.substr(0, 62), "mivora-upgrade-publishers 1\nproduct MIVORA\nserial 3\npin 3f3f3f");
    PublisherRule parsed;
    std::string error;
    ASSERT_TRUE(ParsePublisherRule(text, parsed, &error)) << error;
    EXPECT_EQ(parsed.pins, rule.pins);
    EXPECT_EQ(parsed.serial, 3u);
    // Texts are compared, not signature lists: the writer sorts the signatures, so the parsed
    // order may differ from the order of signing.
    EXPECT_EQ(FormatPublisherRule(parsed), text);
    EXPECT_EQ(text.rfind(PublisherRuleSignedBytes(parsed), 0), 0u);
}

TEST(PublisherRule, RefusesAllButTheCanonicalForm) {
    const std::string good = FormatPublisherRule(Rule(3, {0}));
    const std::string pin3f = "pin " + PinHex(Pin(0x3f)) + "\n";
    const std::string pin9c = "pin " + PinHex(Pin(0x9c)) + "\n";
    // Runs to the end of the text, as there is one signer. It does not match the altered bodies
    // below, which does not matter: the parser checks form and never verifies.
    const std::string signature = good.substr(good.find("root-signature"));
    const std::string head = "mivora-upgrade-publishers 1\nproduct MIVORA\nserial 3\n";
    struct Case {
        const char* what;
        std::string text;
        const char* error;
    };
    // `error` is a part of the expected message, which shows that the intended check refused the
    // text and not an earlier one. The first line has 27 characters: substr(28) skips it with its
    // LF, and the CR case inserts at 27, just before the LF.
    const std::vector<Case> cases = {
        {"another format", "mivora-upgrade-publishers 2\n" + good.substr(28), "format 1"},
        {"no pin", head + signature, "no pin"},
        {"pins unsorted", head + pin9c + pin3f + signature, "out of order"},
        {"a pin twice", head + pin3f + pin3f + signature, "twice"},
        {"an uppercase pin", head + "pin " + std::string(64, 'A') + "\n" + signature, "64 lowercase hex"},
        {"a short pin", head + "pin abcd\n" + signature, "64 lowercase hex"},
        {"serial 0", "mivora-upgrade-publishers 1\nproduct MIVORA\nserial 0\n" + pin3f + signature, "serial"},
        {"a leading zero", "mivora-upgrade-publishers 1\nproduct MIVORA\nserial 03\n" + pin3f + signature, "serial"},
        {"no product", "mivora-upgrade-publishers 1\nserial 3\n" + pin3f + signature, "product"},
        {"an unknown line", head + pin3f + "key 00\n" + signature, "root-signature"},
        {"no signature", head + pin3f, "no root signature"},
        {"no final LF", good.substr(0, good.size() - 1), "truncated"},
        {"a CR", head.substr(0, 27) + "\r" + head.substr(27) + pin3f + signature, "format 1"},
        {"too large", good + std::string(kMaxPublishersBytes, 'x'), "larger than"},
    };
    std::string nine = head;
    // Fills 0x10, 0x12 up to 0x20 ascend, so the order check passes and the ninth pin reaches the
    // limit.
    for (int i = 0; i < 9; ++i) nine += "pin " + PinHex(Pin(static_cast<uint8_t>(0x10 + 2 * i))) + "\n";
    std::vector<Case> all = cases;
    all.push_back({"nine pins", nine + signature, "more than 8 pins"});
    for (const Case& c : all) {
        // Serial 77 occurs in none of the texts, so finding it afterwards shows that a refusal
        // left the output alone.
        PublisherRule parsed = Rule(77, {});
        std::string error;
        EXPECT_FALSE(ParsePublisherRule(c.text, parsed, &error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(parsed.serial, 77u) << c.what;  // untouched
    }
}

struct JudgeCase {
    const char* what;
    PublishersPresence presence;
    std::string text;
    std::vector<PublisherPin> builtIn;
    std::vector<int> trusted;  // the launcher's roots
    std::size_t threshold;
    uint32_t acceptedSerial;
    PublisherRuleCheck expected;
};

TEST(PublisherRule, JudgedAsALauncherWould) {
    // Differs from both pins in Rule, so verdict.pins shows whether the built-in list or the file
    // was taken.
    const std::vector<PublisherPin> builtIn = {Pin(0x41)};
    const std::string byRoot0 = FormatPublisherRule(Rule(3, {0}));
    const std::string byRoots01 = FormatPublisherRule(Rule(3, {0, 1}));
    // No row lists key 2 among its roots, so this signature is sound but never counts.
    const std::string byStranger = FormatPublisherRule(Rule(3, {2}));
    const std::string otherProduct = FormatPublisherRule(Rule(3, {0}, "OTHER"));
    const std::string serial2 = FormatPublisherRule(Rule(2, {0}));
    using C = PublisherRuleCheck;
    using P = PublishersPresence;
    // The two numbers before the expected result are the threshold and the accepted serial. In the
    // row with roots {0, 0} and threshold 2, the one key counts once, and 1 is below 2.
    const std::vector<JudgeCase> cases = {
        {"nothing at all", P::Absent, "", {}, {0}, 1, 0, C::NoRule},
        {"built in only", P::Absent, "", builtIn, {0}, 1, 0, C::BuiltIn},
        {"dropped after one was accepted", P::Absent, "", builtIn, {0}, 1, 3, C::Dropped},
        {"unreadable", P::Unreadable, "", builtIn, {0}, 1, 0, C::Unreadable},
        {"malformed", P::Read, "mivora-upgrade-publishers 1\n", builtIn, {0}, 1, 0, C::Malformed},
        {"one root of one", P::Read, byRoot0, builtIn, {0}, 1, 0, C::Accepted},
        {"two roots of two", P::Read, byRoots01, {}, {0, 1}, 2, 0, C::Accepted},
        {"one root where two are needed", P::Read, byRoot0, {}, {0, 1}, 2, 0, C::TooFewRootSignatures},
        {"a root listed twice counts once", P::Read, byRoot0, {}, {0, 0}, 2, 0, C::TooFewRootSignatures},
        {"a key that is no root", P::Read, byStranger, builtIn, {0, 1}, 1, 0, C::TooFewRootSignatures},
        {"threshold 0 counts as 1", P::Read, byStranger, builtIn, {0}, 0, 0, C::TooFewRootSignatures},
        {"another product", P::Read, otherProduct, {}, {0}, 1, 0, C::WrongProduct},
        {"below the accepted serial", P::Read, serial2, {}, {0}, 1, 3, C::SerialRevoked},
        {"the accepted serial again", P::Read, byRoot0, {}, {0}, 1, 3, C::Accepted},
    };
    for (const JudgeCase& c : cases) {
        OpenSslRoots checker(c.trusted);
        const PublisherRuleVerdict verdict = JudgePublisherRule(c.presence, c.text, c.builtIn, checker.Count(),
                                                                c.threshold, "MIVORA", c.acceptedSerial, checker);
        EXPECT_STREQ(PublisherRuleCheckName(verdict.check), PublisherRuleCheckName(c.expected))
            << c.what << ": " << verdict.why;
        const std::vector<PublisherPin> inForce = c.expected == C::BuiltIn ? c.builtIn
                                                  : c.expected == C::Accepted
                                                      ? std::vector<PublisherPin>{Pin(0x3f), Pin(0x9c)}
                                                      : std::vector<PublisherPin>{};
        EXPECT_EQ(verdict.pins, inForce) << c.what;
        EXPECT_EQ(verdict.InForce(), verdict.check == C::BuiltIn || verdict.check == C::Accepted) << c.what;
        EXPECT_EQ(verdict.Refused(), c.expected != C::NoRule && !verdict.InForce()) << c.what;
        // A reason must be given exactly when the package is refused; NoRule, BuiltIn and Accepted
        // leave it empty.
        EXPECT_EQ(verdict.why.empty(), !verdict.Refused()) << c.what << ": " << verdict.why;
    }
}

}  // namespace
}  // namespace mivora
