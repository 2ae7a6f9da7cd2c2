/*
 * Tests the certificate text format, the UTC time conversion and the verdict on a parsed
 * certificate. Body and Sig build certificate text one value at a time, so a case can change one
 * field and leave the rest as they are in kValid. Accepted text goes through ParseCertificate and
 * must come back from FormatCertificate byte for byte; refused text must give a message with the
 * expected fragment. The judging tests start from the parsed kValid and vary the number of signing
 * roots, threshold, product, clock and floor. Signatures here are filler digits, and how many
 * roots signed is passed in as a plain number.
 */
#include "wire/certificate.h"

#include <gtest/gtest.h>

#include <string>

namespace mivora {
namespace {

const std::string kKeyHex = "30820122300d06092a864886f70d01010105000382010f00";
// 768 hex digits are 384 bytes, the one signature length the parser takes.
const std::string kSigA(768, 'a');
// Also 768 digits. It sorts before kSigA because '0' is below 'a', and its leading zeros must
// survive the way to bytes and back.
const std::string kSigB = std::string(766, '0') + "0b";

// The part of a certificate that the roots sign, ending in LF and without any signature line.
// Values go in unchecked, so a case can pass an empty or malformed one.
std::string Body(const std::string& product = "MIVORA", const std::string& serial = "2",
                 const std::string& notBefore = "2026-01-01T00:00:00Z",
                 const std::string& notAfter = "2026-04-01T00:00:00Z", const std::string& key = kKeyHex) {
    // The field order is part of the format: a case below puts serial before product and is
    // refused.
    return "mivora-release-certificate 1\nproduct " + product + "\nserial " + serial + "\nnot-before " + notBefore +
           "\nnot-after " + notAfter + "\nkey " + key + "\n";
}

// With 768 digits the line is 15 + 768 + 1 = 784 characters, so substr(0, 783) in a case below
// drops just the final LF.
std::string Sig(const std::string& hex) { return "root-signature " + hex + "\n"; }

// Signatures stand in ascending order, B then A. This has to stay below the constants it uses,
// since objects in one source file are initialised in the order of their definitions.
const std::string kValid = Body() + Sig(kSigB) + Sig(kSigA);

// A text that does not parse fails the test but does not stop it.
int64_t Time(const char* text) {
    int64_t seconds = 0;
    EXPECT_TRUE(ParseUtcTime(text, seconds)) << text;
    return seconds;
}

TEST(ParseCertificate, ReadsEveryFieldAndFormatsBackToTheSameBytes) {
    Certificate certificate;
    std::string error;
    ASSERT_TRUE(ParseCertificate(kValid, certificate, &error)) << error;
    EXPECT_EQ(certificate.product, "MIVORA");
    EXPECT_EQ(certificate.serial, 2u);
    EXPECT_EQ(certificate.notBefore, 1767225600);  // 2026-01-01T00:00:00Z
    // 90 days after not-before (31 + 28 + 31), which is 90 * 86400 = 7776000 seconds more.
    EXPECT_EQ(certificate.notAfter, 1775001600);   // 2026-04-01T00:00:00Z
    EXPECT_EQ(HexOf(certificate.releaseKey), kKeyHex);
    // ASSERT, because the next line indexes the vector and must not run when it is empty.
    ASSERT_EQ(certificate.signatures.size(), 2u);
    EXPECT_EQ(HexOf(certificate.signatures[0]), kSigB);
    EXPECT_EQ(FormatCertificate(certificate), kValid);
    // The signed bytes stop before the first root-signature line, so another root can add its
    // signature without changing what the others signed.
    EXPECT_EQ(CertificateSignedBytes(certificate), Body());
}

TEST(ParseCertificate, FormatSortsSignaturesWhateverTheirOrderInMemory) {
    Certificate certificate;
    ASSERT_TRUE(ParseCertificate(kValid, certificate, nullptr));
    // Memory now holds A before B, an order the parser would refuse in text; formatting has to
    // sort again.
    std::swap(certificate.signatures[0], certificate.signatures[1]);
    EXPECT_EQ(FormatCertificate(certificate), kValid);
}

TEST(ParseCertificate, AcceptsTheExtremes) {
    // Digits '1' to '8' give eight different signatures already in ascending order, so neither the
    // order rule nor the duplicate rule can interfere.
    const std::string eightSigs = [] {
        std::string lines;
        for (char c = '1'; c <= '8'; ++c) lines += Sig(std::string(768, c));
        return lines;
    }();
    const struct {
        const char* label;
        std::string text;
    } cases[] = {
        {"serial 1", Body("MIVORA", "1") + Sig(kSigA)},
        {"largest serial", Body("MIVORA", "4294967295") + Sig(kSigA)},
        {"32-character product", Body(std::string(32, 'p')) + Sig(kSigA)},
        {"product punctuation", Body("a.b_c-9") + Sig(kSigA)},
        {"one-second window at the ends of time",
         Body("MIVORA", "3", "1970-01-01T00:00:00Z", "1970-01-01T00:00:01Z") + Sig(kSigA)},
        {"last second", Body("MIVORA", "3", "2024-02-29T23:59:59Z", "9999-12-31T23:59:59Z") + Sig(kSigA)},
        {"eight signatures", Body() + eightSigs},
        {"largest of all", Body(std::string(32, 'p'), "4294967295", "2026-01-01T00:00:00Z", "2026-04-01T00:00:00Z",
                                std::string(2048, 'f')) +
                               eightSigs},
    };
    for (const auto& c : cases) {
        Certificate certificate;
        std::string error;
        EXPECT_TRUE(ParseCertificate(c.text, certificate, &error)) << c.label << ": " << error;
        EXPECT_EQ(FormatCertificate(certificate), c.text) << c.label;
        // The largest case has 2204 bytes of body and 8 * 784 = 6272 of signatures, 8476 in all. A
        // lower limit would refuse a certificate that keeps every field at its allowed maximum.
        EXPECT_LE(c.text.size(), kMaxCertificateBytes) << c.label;
    }
}

TEST(ParseCertificate, RefusesEverythingButTheCanonicalForm) {
    // Nine signatures make 169 + 9 * 784 = 7225 bytes, less than the largest accepted case, so the
    // count rule answers and not the size limit. Three such blocks, 21337 bytes, do reach the size
    // limit.
    const std::string nineSigs = [] {
        std::string lines;
        for (char c = '1'; c <= '9'; ++c) lines += Sig(std::string(768, c));
        return lines;
    }();
    const std::string when = "2026-01-01T00:00:00Z";
    const std::string later = "2026-04-01T00:00:00Z";
    // Faults lie one step past what is accepted: serial 4294967296 is 2^32, a key of 2050 digits
    // is one byte over 1024 yet still even, and 766 signature digits are 383 bytes. The
    // 60-character cut falls inside the not-before line, as the three lines before it take 29 + 15
    // + 9 = 53.
    const struct {
        const char* label;
        std::string text;
        // A fragment of the expected message, so a case turned away for some other fault does not
        // pass.
        const char* reason;
    } cases[] = {
        {"empty", "", "truncated"},
        {"format 2", "mivora-release-certificate 2\n" + kValid.substr(kValid.find('\n') + 1), "format 1"},
        {"CRLF", "mivora-release-certificate 1\r\n", "format 1"},
        {"truncated in the body", Body().substr(0, 60), "truncated"},
        {"truncated in a signature", Body() + Sig(kSigA).substr(0, 100), "truncated"},
        {"no final LF", Body() + Sig(kSigA).substr(0, 783), "truncated"},
        {"no signature", Body(), "no root signature"},
        {"nine signatures", Body() + nineSigs, "more than 8"},
        {"oversized", Body() + nineSigs + nineSigs + nineSigs, "larger than"},
        {"trailing blank line", kValid + "\n", "root-signature"},
        {"trailing bytes", kValid + "extra\n", "root-signature"},
        {"fields swapped", "mivora-release-certificate 1\nserial 2\nproduct MIVORA\n", "product"},
        {"two blanks", "mivora-release-certificate 1\nproduct  MIVORA\n", "product name"},
        {"empty product", Body("") + Sig(kSigA), "product"},
        {"33-character product", Body(std::string(33, 'p')) + Sig(kSigA), "product name"},
        {"product with a slash", Body("MI/VORA") + Sig(kSigA), "product name"},
        {"serial 0", Body("MIVORA", "0") + Sig(kSigA), "serial"},
        {"serial with a leading zero", Body("MIVORA", "02") + Sig(kSigA), "serial"},
        {"serial too large", Body("MIVORA", "4294967296") + Sig(kSigA), "serial"},
        {"negative serial", Body("MIVORA", "-2") + Sig(kSigA), "serial"},
        {"date without Z", Body("MIVORA", "2", "2026-01-01T00:00:00+", later) + Sig(kSigA), "not-before"},
        {"date as a day", Body("MIVORA", "2", "2026-01-01", later) + Sig(kSigA), "not-before"},
        {"30 February", Body("MIVORA", "2", "2026-02-30T00:00:00Z", later) + Sig(kSigA), "not-before"},
        {"29 February of a common year", Body("MIVORA", "2", when, "2100-02-29T00:00:00Z") + Sig(kSigA), "not-after"},
        {"leap second", Body("MIVORA", "2", when, "2026-06-30T23:59:60Z") + Sig(kSigA), "not-after"},
        {"before 1970", Body("MIVORA", "2", "1969-12-31T23:59:59Z", later) + Sig(kSigA), "not-before"},
        {"window backwards", Body("MIVORA", "2", later, when) + Sig(kSigA), "come after"},
        {"empty window", Body("MIVORA", "2", when, when) + Sig(kSigA), "come after"},
        {"empty key", Body("MIVORA", "2", when, later, "") + Sig(kSigA), "key"},
        {"odd key hex", Body("MIVORA", "2", when, later, "abc") + Sig(kSigA), "key"},
        {"uppercase key hex", Body("MIVORA", "2", when, later, "AB") + Sig(kSigA), "key"},
        {"key too large", Body("MIVORA", "2", when, later, std::string(2050, 'f')) + Sig(kSigA), "key"},
        {"short signature", Body() + Sig(std::string(766, 'a')), "384 bytes"},
        {"uppercase signature", Body() + Sig(std::string(768, 'A')), "384 bytes"},
        {"signatures unsorted", Body() + Sig(kSigA) + Sig(kSigB), "out of order"},
        {"signature twice", Body() + Sig(kSigA) + Sig(kSigA), "twice"},
        {"unknown line", Body() + Sig(kSigA) + "comment hello\n", "root-signature"},
    };
    for (const auto& c : cases) {
        Certificate certificate;
        std::string error;
        EXPECT_FALSE(ParseCertificate(c.text, certificate, &error)) << c.label;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.label << ": " << error;
    }
}

TEST(UtcTime, RoundTripsAcrossCalendarEdges) {
    // 2147483648 is 2^31, the first second that a signed 32-bit count cannot hold. The year 2000
    // has a 29 February (divisible by 400) and 2100 has none.
    const struct {
        const char* text;
        int64_t seconds;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29T12:34:56Z", 951827696},
        {"2038-01-19T03:14:08Z", 2147483648},
        {"2100-03-01T00:00:00Z", 4107542400},
        {"9999-12-31T23:59:59Z", 253402300799},
    };
    for (const auto& c : cases) {
        // Starts at -1 so that the 1970 case, which expects 0, cannot pass on an untouched
        // variable.
        int64_t seconds = -1;
        EXPECT_TRUE(ParseUtcTime(c.text, seconds)) << c.text;
        EXPECT_EQ(seconds, c.seconds) << c.text;
        EXPECT_EQ(FormatUtcTime(c.seconds), c.text);
    }
}

TEST(JudgeCertificate, AnswersEachRefusalInOrder) {
    Certificate cert;
    ASSERT_TRUE(ParseCertificate(kValid, cert, nullptr));
    // A clock well within the window, for the cases that test something else.
    const int64_t inside = Time("2026-02-01T00:00:00Z");
    using C = CertificateCheck;
    const struct {
        const char* label;
        std::size_t rootsSigned;
        // At least one signing root is needed even when this is 0.
        std::size_t threshold;
        const char* product;
        // Judged as the later of this and the floor's newest not-before. With a clock in 2001 and
        // a floor of 2026-05-01 the time used is 2026-05-01, past not-after. A clock in 2090 is
        // used as it is: the floor does not pull it back.
        int64_t clock;
        // Highest serial accepted, then newest not-before accepted. The certificate has serial 2,
        // so a floor of 3 revokes it and a floor of 2 does not.
        CertificateFloor floor;
        CertificateCheck expected;
    } cases[] = {
        {"valid, k = 1", 1, 1, "MIVORA", inside, {}, C::Valid},
        {"valid, 2 of 3", 2, 2, "MIVORA", inside, {}, C::Valid},
        {"wrong root (no embedded root signed)", 0, 1, "MIVORA", inside, {}, C::TooFewRootSignatures},
        {"one signature short of k", 1, 2, "MIVORA", inside, {}, C::TooFewRootSignatures},
        {"threshold 0 still needs one root", 0, 0, "MIVORA", inside, {}, C::TooFewRootSignatures},
        {"wrong product", 1, 1, "OTHER", inside, {}, C::WrongProduct},
        {"product differs in case", 1, 1, "mivora", inside, {}, C::WrongProduct},
        {"serial below the highest accepted", 1, 1, "MIVORA", inside, {3, 0}, C::SerialRevoked},
        {"serial equal to the highest accepted", 1, 1, "MIVORA", inside, {2, 0}, C::Valid},
        {"first second of the window", 1, 1, "MIVORA", cert.notBefore, {}, C::Valid},
        {"last second of the window", 1, 1, "MIVORA", cert.notAfter, {}, C::Valid},
        {"not yet valid", 1, 1, "MIVORA", cert.notBefore - 1, {}, C::NotYetValid},
        {"expired", 1, 1, "MIVORA", cert.notAfter + 1, {}, C::Expired},
        // Clock set back below a certificate this installation took: judged at that certificate's
        // not-before, so the certificate in use stays valid...
        {"clock set back, certificate in use",
         1,
         1,
         "MIVORA",
         Time("2001-01-01T00:00:00Z"),
         {2, cert.notBefore},
         C::Valid},
        // ...and one that expired before the newest accepted one was issued stays expired.
        {"clock set back, expired before the newest accepted",
         1,
         1,
         "MIVORA",
         Time("2001-01-01T00:00:00Z"),
         {1, Time("2026-05-01T00:00:00Z")},
         C::Expired},
        {"clock far ahead", 1, 1, "MIVORA", Time("2090-01-01T00:00:00Z"), {2, cert.notBefore}, C::Expired},
        {"fresh installation, clock behind", 1, 1, "MIVORA", Time("2001-01-01T00:00:00Z"), {}, C::NotYetValid},
    };
    for (const auto& c : cases) {
        // Names are compared and not enum values, so a failure prints readable words; the
        // std::string makes it a comparison of text.
        EXPECT_EQ(CertificateCheckName(JudgeCertificate(cert, c.rootsSigned, c.threshold, c.product, c.clock, c.floor)),
                  std::string(CertificateCheckName(c.expected)))
            << c.label;
    }
}

TEST(RaiseFloor, NeverLowersEitherValue) {
    Certificate cert;
    ASSERT_TRUE(ParseCertificate(kValid, cert, nullptr));
    // From an empty floor both values come straight from the certificate.
    const CertificateFloor fresh = RaiseFloor({}, cert);
    EXPECT_EQ(fresh.highestSerial, 2u);
    EXPECT_EQ(fresh.newestNotBefore, cert.notBefore);
    // Above the certificate in both values (5 against 2, and 100 seconds later), so both have to
    // stay.
    const CertificateFloor higher{5, cert.notBefore + 100};
    const CertificateFloor kept = RaiseFloor(higher, cert);
    EXPECT_EQ(kept.highestSerial, 5u);
    EXPECT_EQ(kept.newestNotBefore, cert.notBefore + 100);
}

}  // namespace
}  // namespace mivora
