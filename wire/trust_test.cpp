/*
 * Checks the trust verdict case by case, with made-up signatures instead of real cryptography and
 * a fixed time instead of a real clock. Each case starts from a Scenario that would be accepted
 * and changes a few of its fields. Judge then signs a certificate and a manifest with a fresh
 * TableChecker, and hands both to JudgeSignedFiles with that same checker. The checker accepts
 * just the signatures it made itself, so signing and judging must share one instance. The first
 * test pins which rule refuses and what the verdict holds at that point, the second what an
 * accepted verdict reports.
 */
#include "wire/trust.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace mivora {
namespace {

constexpr TrustKey kReleaseKey = 7;  // the handle TableChecker gives the release key below
constexpr TrustKey kStranger = 9;    // a key that is neither a root nor the release key
// The checker compares these as whole vectors and does not parse them, so a difference in the last
// byte is enough for one to be taken and the other refused.
const std::vector<uint8_t> kReleaseDer = {0x30, 0x82, 0x01, 0x22, 0x52};
const std::vector<uint8_t> kUnknownDer = {0x30, 0x82, 0x01, 0x22, 0x55};

// A signature back end as a decision table: a signature verifies only when Sign made it with that
// key over that message. Every signature it makes is a distinct kSignatureBytes string.
class TableChecker final : public SignatureChecker {
public:
    // The running count overwrites the start of the filler, so the first signature begins with 1
    // and the twelfth with 12. The filler is no digit, which keeps 1 and 11 apart. Signing the
    // same message twice with one key therefore gives two different signatures, both valid.
    std::string Sign(TrustKey key, std::string_view message) {
        std::string signature(kSignatureBytes, '\x5a');
        const std::string count = std::to_string(++m_made);
        signature.replace(0, count.size(), count);
        // Recorded under the key as given, while Verify looks up the resolved original. A
        // signature meant to verify must therefore be made with the original key, not with its
        // alias.
        m_valid.emplace(key, std::string(message), signature);
        return signature;
    }
    // Verify answers Failed for this key, as OpenSSL does when it cannot even start a check.
    void Break(TrustKey key) { m_broken.insert(key); }
    // `copy` is the key `original` listed again: it verifies what the original made.
    void Alias(TrustKey copy, TrustKey original) { m_aliases[copy] = original; }

    SignatureResult Verify(TrustKey key, std::string_view message, std::string_view signature) override {
        // Tested before the alias is resolved, so breaking a root leaves a second listing of it
        // working.
        if (m_broken.count(key)) return SignatureResult::Failed;
        key = Original(key);
        // Key, message and signature must all match an entry, so a cut or padded signature is
        // Invalid here like one from another key.
        const bool listed = m_valid.count({key, std::string(message), std::string(signature)}) != 0;
        return listed ? SignatureResult::Valid : SignatureResult::Invalid;
    }
    bool ImportReleaseKey(const std::vector<uint8_t>& der, TrustKey& key) override {
        if (der != kReleaseDer) return false;
        key = kReleaseKey;
        return true;
    }
    bool SameKey(TrustKey a, TrustKey b) override { return Original(a) == Original(b); }

private:
    // Follows one step: with 3 listed as 2 and 2 listed as 0, key 3 would resolve to 2. Each alias
    // must name the original directly.
    TrustKey Original(TrustKey key) const {
        const auto alias = m_aliases.find(key);
        return alias == m_aliases.end() ? key : alias->second;
    }

    std::map<TrustKey, TrustKey> m_aliases;
    std::set<std::tuple<TrustKey, std::string, std::string>> m_valid;
    std::set<TrustKey> m_broken;
    int m_made = 0;
};

// The window spans 7776000 seconds, 90 days, and kInside lies 31 days into it. kLongBefore is far
// outside, so a case that uses it as the clock can pass only if the floor raises the time.
constexpr int64_t kNotBefore = 1767225600;  // 2026-01-01T00:00:00Z
constexpr int64_t kNotAfter = 1775001600;   // 2026-04-01T00:00:00Z
constexpr int64_t kInside = 1769904000;     // 2026-02-01T00:00:00Z
constexpr int64_t kLongBefore = 978307200;  // 2001-01-01T00:00:00Z

// A manifest with a single file entry, so two texts from here differ in nothing but the version.
std::string ManifestText(uint32_t version) { return FormatManifest({version, {{"Upgrader.exe", 3, {}}}}); }

// One folder and one launcher: by default a release key certified by roots 0 and 1 of three, under
// a threshold of 2, signs version 7, judged inside the certificate's window.
struct Scenario {
    std::string manifest = ManifestText(7);
    TrustKey manifestSigner = kReleaseKey;
    std::size_t signatureBytes = kSignatureBytes;  // the signature cut short or padded to this
    CertificatePresence certificatePresence = CertificatePresence::Read;
    std::vector<TrustKey> certificateSigners = {0, 1};
    std::string product = "MIVORA";
    uint32_t serial = 2;
    std::vector<uint8_t> releaseKey = kReleaseDer;
    std::string certificateText;  // replaces the certificate made from the fields above when set
    // Judge breaks this key in every case, so the default has to be one whose failure changes
    // nothing: 9 is neither one of the roots 0 to 2 nor the release key 7.
    TrustKey brokenKey = kStranger;
    std::vector<std::pair<TrustKey, TrustKey>> aliases;  // (copy, original): a root listed again
    // Three roots, two needed, judged at kInside. The two flags after the floor keep their
    // defaults: floor readable, not fetched inside the window.
    TrustPolicy policy{3, 2, "MIVORA", kInside, {}};
    uint32_t expectedVersion = 7;
};

TrustVerdict Judge(const Scenario& s) {
    TableChecker checker;
    for (const auto& [copy, original] : s.aliases) checker.Alias(copy, original);
    Certificate certificate{s.product, s.serial, kNotBefore, kNotAfter, s.releaseKey, {}};
    for (const TrustKey root : s.certificateSigners) {
        // The signed bytes are taken again for each root while the earlier signatures are already
        // attached. They must not depend on those signatures, or the roots would have signed
        // different messages and the count would fall short.
        const std::string signature = checker.Sign(root, CertificateSignedBytes(certificate));
        certificate.signatures.emplace_back(signature.begin(), signature.end());
    }
    const std::string certificateText = s.certificateText.empty() ? FormatCertificate(certificate) : s.certificateText;
    std::string signature = checker.Sign(s.manifestSigner, s.manifest);
    // The table holds the signature at its full length, so a changed length could not verify
    // anyway. The cases still expect SignatureSize and not NotSigned, which shows that the length
    // is judged first.
    signature.resize(s.signatureBytes, '\0');
    // Sign ignores broken keys, so a broken key's signature is in the table and it is the check
    // alone that fails.
    checker.Break(s.brokenKey);
    // These are views into the scenario and the local strings, which must outlive the call below.
    const SignedFiles files{s.manifest, signature, s.certificatePresence, certificateText};
    return JudgeSignedFiles(files, s.policy, s.expectedVersion, checker);
}

TEST(JudgeSignedFiles, AppliesEachRuleInOrder) {
    using R = TrustRule;
    // The expected columns show how far the judging got: rootsSigned stays 0 when a rule refuses
    // before the count, and signer stays 0 until a release key is imported or a root's signature
    // holds. The lambdas capture nothing, so that they convert to plain function pointers.
    const struct Case {
        const char* text;
        void (*change)(Scenario&);
        TrustRule rule;
        bool certified;
        TrustKey signer;
        std::size_t rootsSigned;
    } cases[] = {
        {"certified release key, 2 of 3 roots", [](Scenario&) {}, R::Accepted, true, kReleaseKey, 2},
        {"certified, the other two roots",
         [](Scenario& s) {
             s.certificateSigners = {2, 1};
         },
         R::Accepted, true, kReleaseKey, 2},
        {"certified, all three roots",
         [](Scenario& s) {
             s.certificateSigners = {0, 1, 2};
         },
         R::Accepted, true, kReleaseKey, 3},
        {"certified by one root, threshold 1",
         [](Scenario& s) {
             s.certificateSigners = {2};
             s.policy.threshold = 1;
         },
         R::Accepted, true, kReleaseKey, 1},
        {"one root short of k", [](Scenario& s) { s.certificateSigners = {1}; }, R::TooFewRootSignatures, false, 0, 1},
        {"a root's two signatures count once",
         [](Scenario& s) {
             // Root 0 makes two different signatures here, so dropping identical ones would not be
             // enough: the count has to go by root.
             s.certificateSigners = {0, 0};
         },
         R::TooFewRootSignatures, false, 0, 1},
        {"the first root listed again counts once",
         [](Scenario& s) {
             // Root 0's one signature verifies under keys 0 and 2 alike. Without SameKey that
             // would make two, meet the threshold of 2 and be accepted.
             s.aliases = {{2, 0}};
             s.certificateSigners = {0};
         },
         R::TooFewRootSignatures, false, 0, 1},
        {"the first root listed again, a second root signing too",
         [](Scenario& s) {
             // All three listed keys verify a signature, but 0 and 2 are one key, so the count is
             // 2 and not 3.
             s.aliases = {{2, 0}};
             s.certificateSigners = {0, 1};
         },
         R::Accepted, true, kReleaseKey, 2},
        {"certified by a key that is no root",
         [](Scenario& s) {
             s.certificateSigners = {kStranger};
             s.policy.threshold = 1;
         },
         R::TooFewRootSignatures, false, 0, 0},
        {"threshold 0 still needs one root",
         [](Scenario& s) {
             // No root signed, and a bare comparison of 0 signatures with a threshold of 0 would
             // pass.
             s.certificateSigners = {kStranger};
             s.policy.threshold = 0;
         },
         R::TooFewRootSignatures, false, 0, 0},
        {"too few roots is said before the product",
         [](Scenario& s) {
             // Both the count and the product are wrong, so the rule reported shows which is
             // applied first.
             s.certificateSigners = {0};
             s.product = "OTHER";
         },
         R::TooFewRootSignatures, false, 0, 1},
        {"wrong product", [](Scenario& s) { s.product = "OTHER"; }, R::WrongProduct, false, 0, 2},
        {"serial below the floor", [](Scenario& s) { s.policy.floor.highestSerial = 3; }, R::SerialRevoked, false, 0,
         2},
        {"serial at the floor", [](Scenario& s) { s.policy.floor.highestSerial = 2; }, R::Accepted, true, kReleaseKey,
         2},
        {"not yet valid", [](Scenario& s) { s.policy.clock = kNotBefore - 1; }, R::NotYetValid, false, 0, 2},
        {"expired", [](Scenario& s) { s.policy.clock = kNotAfter + 1; }, R::Expired, false, 0, 2},
        {"last second of the window", [](Scenario& s) { s.policy.clock = kNotAfter; }, R::Accepted, true, kReleaseKey,
         2},
        {"clock set back below the newest not-before accepted",
         [](Scenario& s) {
             // The floor raises the judging time from 2001 to exactly kNotBefore, which also shows
             // that the first second belongs to the window.
             s.policy.clock = kLongBefore;
             s.policy.floor.newestNotBefore = kNotBefore;
         },
         R::Accepted, true, kReleaseKey, 2},
        {"expired before the newest certificate accepted",
         [](Scenario& s) { s.policy.floor.newestNotBefore = kNotAfter + 1; }, R::Expired, false, 0, 2},
        {"expired, but the recorded package was fetched inside the window",
         [](Scenario& s) {
             s.policy.clock = kNotAfter + 1;
             s.policy.fetchedInsideWindow = true;
         },
         R::Accepted, true, kReleaseKey, 2},
        {"fetched inside the window spares no other rule: not yet valid",
         [](Scenario& s) {
             s.policy.clock = kNotBefore - 1;
             s.policy.fetchedInsideWindow = true;
         },
         R::NotYetValid, false, 0, 2},
        {"fetched inside the window spares no other rule: revoked",
         [](Scenario& s) {
             // The certificate is both expired and, with serial 2 under a floor of 3, revoked. The
             // flag lifts the expiry and nothing else.
             s.policy.clock = kNotAfter + 1;
             s.policy.floor.highestSerial = 3;
             s.policy.fetchedInsideWindow = true;
         },
         R::SerialRevoked, false, 0, 2},
        {"serial floor unreadable", [](Scenario& s) { s.policy.floorReadable = false; }, R::FloorUnreadable, false, 0,
         0},
        {"serial floor unreadable, root-signed folder",
         [](Scenario& s) {
             s.certificatePresence = CertificatePresence::Absent;
             s.manifestSigner = 0;
             // A threshold of 1 is needed for a root to sign directly. The unreadable floor then
             // does not matter, as there is no certificate whose serial it would judge.
             s.policy.threshold = 1;
             s.policy.floorReadable = false;
         },
         R::Accepted, false, 0, 0},
        {"malformed certificate", [](Scenario& s) { s.certificateText = "mivora-release-certificate 1\n"; },
         R::CertificateMalformed, false, 0, 0},
        {"certificate the caller could not read",
         [](Scenario& s) { s.certificatePresence = CertificatePresence::Unreadable; }, R::CertificateUnreadable, false,
         0, 0},
        {"release key the back end refuses", [](Scenario& s) { s.releaseKey = kUnknownDer; }, R::ReleaseKeyUnusable,
         false, 0, 2},
        {"certificate present, manifest signed by a root",
         [](Scenario& s) {
             s.manifestSigner = 0;
             // With threshold 1 this root signature would be accepted if there were no
             // certificate, so its presence alone causes the refusal. The signer is already the
             // release key's handle, while certified stays false.
             s.policy.threshold = 1;
         },
         R::NotSigned, false, kReleaseKey, 2},
        {"certificate present, manifest signed by a stranger", [](Scenario& s) { s.manifestSigner = kStranger; },
         R::NotSigned, false, kReleaseKey, 2},
        {"back end fails on the release key", [](Scenario& s) { s.brokenKey = kReleaseKey; }, R::CheckFailed, false,
         kReleaseKey, 2},
        {"back end fails on a root while counting: no signature", [](Scenario& s) { s.brokenKey = 0; },
         R::TooFewRootSignatures, false, 0, 1},
        {"root-signed folder",
         [](Scenario& s) {
             s.certificatePresence = CertificatePresence::Absent;
             s.manifestSigner = 0;
             s.policy.threshold = 1;
         },
         R::Accepted, false, 0, 0},
        {"root-signed by the last root",
         [](Scenario& s) {
             s.certificatePresence = CertificatePresence::Absent;
             // The highest root index shows that the search reaches rootCount - 1, and a signer of
             // 2 cannot be mistaken for the default 0.
             s.manifestSigner = 2;
             s.policy.threshold = 1;
         },
         R::Accepted, false, 2, 0},
        {"root-signed, but k is 2",
         [](Scenario& s) {
             s.certificatePresence = CertificatePresence::Absent;
             s.manifestSigner = 0;
         },
         R::RootSignatureForbidden, false, 0, 0},
        {"no certificate, signed by the release key",
         [](Scenario& s) {
             s.certificatePresence = CertificatePresence::Absent;
             s.policy.threshold = 1;
         },
         R::NotSigned, false, 0, 0},
        {"no certificate and no root",
         [](Scenario& s) {
             s.certificatePresence = CertificatePresence::Absent;
             // Key 0's signature is in the table and would verify if asked for, but with no roots
             // there is no key to ask.
             s.manifestSigner = 0;
             s.policy.threshold = 1;
             s.policy.rootCount = 0;
         },
         R::NotSigned, false, 0, 0},
        {"back end fails on the first root before the second is tried",
         [](Scenario& s) {
             s.certificatePresence = CertificatePresence::Absent;
             s.manifestSigner = 1;
             s.policy.threshold = 1;
             // Root 1's signature is good, yet the failure on root 0 ends the search. While roots
             // are counted over a certificate, the same failure merely counts as no signature.
             s.brokenKey = 0;
         },
         R::CheckFailed, false, 0, 0},
        {"signature one byte short", [](Scenario& s) { s.signatureBytes = kSignatureBytes - 1; }, R::SignatureSize,
         false, 0, 0},
        {"signature one byte long", [](Scenario& s) { s.signatureBytes = kSignatureBytes + 1; }, R::SignatureSize,
         false, 0, 0},
        {"signature missing (empty), certificate unreadable",
         [](Scenario& s) {
             s.signatureBytes = 0;
             s.certificatePresence = CertificatePresence::Unreadable;
         },
         R::SignatureSize, false, 0, 0},
        {"signed text that is no manifest", [](Scenario& s) { s.manifest = "mivora-upgrade-manifest 1\n"; },
         R::ManifestMalformed, true, kReleaseKey, 2},
        {"signed manifest of an older version (a replay)", [](Scenario& s) { s.expectedVersion = 8; }, R::WrongVersion,
         true, kReleaseKey, 2},
        {"signed manifest of a newer version", [](Scenario& s) { s.expectedVersion = 6; }, R::WrongVersion, true,
         kReleaseKey, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Scenario scenario;
        c.change(scenario);
        const TrustVerdict verdict = Judge(scenario);
        // Comparing names and not enum values makes a failed case print the rules in words.
        EXPECT_STREQ(TrustRuleName(verdict.rule), TrustRuleName(c.rule));
        EXPECT_EQ(verdict.certified, c.certified);
        EXPECT_EQ(verdict.signer, c.signer);
        EXPECT_EQ(verdict.rootsSigned, c.rootsSigned);
        EXPECT_EQ(verdict.Accepted(), c.rule == R::Accepted);
        const bool malformed = c.rule == R::CertificateMalformed || c.rule == R::ManifestMalformed;
        EXPECT_EQ(verdict.why.empty(), !malformed);
        EXPECT_EQ(verdict.ManifestRead(), c.rule == R::Accepted || c.rule == R::WrongVersion);
        if (verdict.ManifestRead()) {
            // The replay cases change the expected version to 8 or 6 and leave the manifest alone,
            // so each manifest that parses here says 7.
            EXPECT_EQ(verdict.manifest.version, 7u);
        }
        // A malformed manifest is still a signed one, so the signature held there although nothing
        // could be read from it.
        EXPECT_EQ(verdict.SignatureHeld(), verdict.ManifestRead() || c.rule == R::ManifestMalformed);
    }
}

// The second case puts the floor 5 seconds after the certificate's not-before, so the expected
// time matches neither the clock nor the certificate's own field.
TEST(JudgeSignedFiles, TellsTheCertificateAndTheTimeItWasJudgedAt) {
    const struct {
        const char* text;
        int64_t clock;
        int64_t newestNotBefore;
        int64_t judgedAt;
    } cases[] = {
        {"the clock", kInside, 0, kInside},
        {"the floor above a clock set back", kLongBefore, kNotBefore + 5, kNotBefore + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Scenario scenario;
        scenario.policy.clock = c.clock;
        scenario.policy.floor.newestNotBefore = c.newestNotBefore;
        const TrustVerdict verdict = Judge(scenario);
        // Stops the test here on a refusal, since a refused verdict may leave the fields below at
        // their defaults.
        ASSERT_TRUE(verdict.Accepted());
        EXPECT_EQ(verdict.judgedAt, c.judgedAt);
        EXPECT_EQ(verdict.certificate.serial, 2u);
        EXPECT_EQ(verdict.certificate.notBefore, kNotBefore);
        EXPECT_EQ(verdict.certificate.notAfter, kNotAfter);
        EXPECT_EQ(verdict.certificate.releaseKey, kReleaseDer);
        // Must be an ASSERT: the next line indexes the first file, which an empty list does not
        // have.
        ASSERT_EQ(verdict.manifest.files.size(), 1u);
        EXPECT_EQ(verdict.manifest.files[0].name, "Upgrader.exe");
    }
}

}  // namespace
}  // namespace mivora
