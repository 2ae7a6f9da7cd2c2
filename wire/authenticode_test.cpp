/*
 * Exercises the layout reader, the signature parser and the whole publisher check on fixture
 * executables, with OpenSSL as the back end. One test holds the parsed digests and the hash of the
 * digest ranges against what osslsigncode reported for the same files. The table test loads a
 * fixture into memory, applies one case's edit, wraps the bytes as an image source and expects a
 * given verdict and log text. Edits find their offsets through the parser itself, so a broken
 * layout reader upsets those cases too.
 */
#include "wire/authenticode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/release/authenticode_openssl.h"
#include "wire/certificate.h"
#include "wire/test_authenticode.h"

namespace mivora {
namespace {

const std::string kFixtures = MIVORA_AUTHENTICODE_FIXTURES;

// Binary mode keeps the bytes as stored, which the offsets and digests rely on. A file that cannot
// be opened fails the test without stopping it, and the caller goes on with an empty string.
std::string ReadFile(const std::string& name) {
    std::ifstream in(kFixtures + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BytesSource final : public ImageSource {
public:
    explicit BytesSource(std::string bytes) : m_bytes(std::move(bytes)) {}
    uint64_t Size() override { return m_bytes.size(); }
    bool Read(uint64_t offset, std::size_t count, char* out) override {
        // The offset is tested first so that the subtraction cannot wrap, and offset + count is
        // never formed since it could overflow. With 100 bytes, offset 90 and count 20, 20 exceeds
        // the 10 left and the read is refused; offset 100 with count 0 succeeds.
        if (offset > m_bytes.size() || count > m_bytes.size() - offset) return false;
        std::copy_n(m_bytes.data() + offset, count, out);
        return true;
    }

private:
    std::string m_bytes;
};

PublisherPin PinOf(const std::string& spkiFile) {
    const std::string der = ReadFile(spkiFile);
    OpenSslAuthenticode backEnd;
    auto stream = backEnd.StartSha256();
    PublisherPin pin{};
    // The && chain stops at a null stream before it is used. On failure the test is marked failed
    // and the caller still gets a pin, which then means nothing.
    EXPECT_TRUE(stream && stream->Update(der) && stream->Finish(pin));
    return pin;
}

// The hex digest after `label` in what `osslsigncode verify` printed.
std::string ReportedDigest(const std::string& verifyFile, const std::string& label) {
    std::istringstream report(ReadFile(verifyFile));
    for (std::string line; std::getline(report, line);) {
        // The first line holding the label wins, wherever in the line it stands, so a label must
        // be exact down to its spaces and tabs.
        const std::size_t at = line.find(label);
        if (at == std::string::npos) continue;
        std::istringstream rest(line.substr(at + label.size()));
        std::string hex;
        // Extraction skips the blanks after the label and stops at the next one, so text after the
        // digest is left out.
        rest >> hex;
        // Lower case makes the result comparable with Hex. The unsigned char parameter matters
        // because tolower is undefined for negative values.
        std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
        return hex;
    }
    // The failure is not fatal; the empty string returned equals no digest's hex, so the caller's
    // comparison fails as well.
    ADD_FAILURE() << label << " not in " << verifyFile;
    return "";
}

std::string Hex(const Sha256Digest& digest) { return HexOf(std::vector<uint8_t>(digest.begin(), digest.end())); }

// Both widths: the digest, the attribute and the signer's key read by our walk are those osslsigncode
// made and reports, and the ranges hash to the digest it calculates.
TEST(Authenticode, ReadsWhatOsslsigncodeSigned) {
    for (const std::string name : {"publisher64", "publisher32"}) {
        SCOPED_TRACE(name);
        const std::string bytes = ReadFile(name + ".exe");
        const ImageLayout layout = LayoutOf(bytes);
        ASSERT_TRUE(layout.Signed());
        EXPECT_EQ(layout.certificateOffset + layout.certificateSize, bytes.size());
        // Fatal, because the lines below index all three ranges: up to the checksum, from there to
        // the directory entry, and from the entry to the table.
        ASSERT_EQ(layout.digestRanges.size(), 3u);
        EXPECT_EQ(layout.digestRanges[0].offset, 0u);
        // The checksum's four bytes and the directory entry's eight are the only gaps before the table.
        EXPECT_EQ(layout.digestRanges[1].offset, layout.digestRanges[0].length + 4);
        EXPECT_EQ(layout.digestRanges[2].offset, layout.digestRanges[1].offset + layout.digestRanges[1].length + 8);
        EXPECT_EQ(layout.digestRanges[2].offset + layout.digestRanges[2].length, layout.certificateOffset);

        AuthenticodeSignature signature;
        std::string why;
        ASSERT_TRUE(ParseAuthenticodeSignature(
            std::string_view(bytes).substr(layout.certificateOffset, layout.certificateSize), signature, &why))
            << why;
        EXPECT_EQ(Hex(signature.imageDigest), ReportedDigest(name + ".verify", "Current message digest    :"));
        EXPECT_EQ(Hex(signature.messageDigest), ReportedDigest(name + ".verify", "\tMessage digest:"));
        const std::string spki = ReadFile("publisher.spki.der");
        EXPECT_EQ(signature.signerPublicKey, std::vector<uint8_t>(spki.begin(), spki.end()));
        // 0x31 is DER's tag for a SET. Inside the PKCS#7 the attributes carry a context tag
        // instead, but the signature is computed over the SET form.
        EXPECT_EQ(signature.signedAttributes[0], '\x31');
        EXPECT_EQ(signature.signature.size(), 256u);  // RSA-2048

        OpenSslAuthenticode backEnd;
        auto stream = backEnd.StartSha256();
        ASSERT_TRUE(stream);
        // The ranges go into one running hash in file order, which gives the digest of their
        // concatenation; another order would give another digest.
        for (const ByteRange& range : layout.digestRanges) {
            ASSERT_TRUE(stream->Update(std::string_view(bytes).substr(range.offset, range.length)));
        }
        Sha256Digest calculated{};
        ASSERT_TRUE(stream->Finish(calculated));
        EXPECT_EQ(Hex(calculated), ReportedDigest(name + ".verify", "Calculated message digest :"));
    }
}

TEST(Authenticode, UnsignedImageDigestsToTheEnd) {
    const std::string bytes = ReadFile("app64.exe");
    const ImageLayout layout = LayoutOf(bytes);
    EXPECT_FALSE(layout.Signed());
    ASSERT_EQ(layout.digestRanges.size(), 3u);
    // With no table to stop at, the last range must reach the file's end, while the checksum and
    // the directory entry are still left out.
    EXPECT_EQ(layout.digestRanges[2].offset + layout.digestRanges[2].length, bytes.size());
}

// Writes the low byte first: 0x44 becomes 44 00 00 00. The four bytes from `at` must already
// exist, as the string is not grown.
void SetLe32(std::string& bytes, std::size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Offset of the certificate table's directory entry: what the layout skips before its last range.
std::size_t EntryOffset(const std::string& bytes) { return LayoutOf(bytes).digestRanges[2].offset - 8; }

// One row of the table: `change` edits a freshly loaded copy of `file` in place, and an empty
// `logged` matches whatever the log line says.
struct PublisherCase {
    const char* what;
    std::string file;
    std::function<void(std::string&)> change;
    PublisherCheck expected;
    std::string logged;  // a part of the log line
};

TEST(Authenticode, CheckPublisherTable) {
    const auto none = [](std::string&) {};
    const std::string pub = PinHex(PinOf("publisher.spki.der")).substr(0, 8);
    const std::string other = PinHex(PinOf("other.spki.der")).substr(0, 8);
    // Some offsets come from the formats. The first range starts at 0, so its length is the
    // checksum's offset. In the certificate table, four bytes of length and two of revision
    // precede the type, hence + 6. The signature has 256 bytes, so + 255 is its last. 0x3C is
    // where the DOS header keeps e_lfanew.
    const std::vector<PublisherCase> cases = {
        {"signed by the publisher", "publisher64.exe", none, PublisherCheck::Accepted, "signed by key " + pub},
        {"32-bit, signed by the publisher", "publisher32.exe", none, PublisherCheck::Accepted, pub},
        {"the checksum is outside the digest", "publisher64.exe",
         [](std::string& b) { Flip(b, LayoutOf(b).digestRanges[0].length); }, PublisherCheck::Accepted, pub},
        {"unsigned", "app64.exe", none, PublisherCheck::Unsigned, "Upgrader.exe: not signed"},
        {"another key", "other64.exe", none, PublisherCheck::UnknownPublisher,
         "Upgrader.exe: signed by key " + other + "\u2026, the rule names " + pub + "\u2026"},
        {"an EC key", "ec64.exe", none, PublisherCheck::SignatureMalformed, "not RSA"},
        {"a byte of code changed", "publisher64.exe", [](std::string& b) { Flip(b, 0x500); },
         PublisherCheck::DigestMismatch, "changed after it was signed (signer key " + pub},
        {"a byte of the DOS header changed", "publisher64.exe", [](std::string& b) { Flip(b, 0x40); },
         PublisherCheck::DigestMismatch, "changed after it was signed"},
        {"cut inside the signature", "publisher64.exe", [](std::string& b) { b.resize(b.size() - 100); },
         PublisherCheck::SignatureMalformed, "cut short"},
        {"cut, and the table's size made to match", "publisher64.exe",
         [](std::string& b) {
             // 104 is 13 * 8, so a table padded to eight bytes stays a multiple of eight after the
             // cut.
             b.resize(b.size() - 104);
             // The entry holds the table's offset and then its size, hence + 4. Only this size is
             // corrected; the lengths inside the table still describe the uncut one, so the
             // refusal comes from parsing and not from the file's end.
             SetLe32(b, EntryOffset(b) + 4, static_cast<uint32_t>(b.size() - LayoutOf(b).certificateOffset));
         },
         PublisherCheck::SignatureMalformed, "does not parse"},
        {"bytes after the table", "publisher64.exe", [](std::string& b) { b += std::string(8, '\0'); },
         PublisherCheck::TrailingBytes, "bytes follow its signature"},
        {"the table moved into the headers", "publisher64.exe",
         [](std::string& b) { SetLe32(b, EntryOffset(b), 0x40); }, PublisherCheck::Malformed, "inside the headers"},
        {"the signature's last byte changed", "publisher64.exe",
         [](std::string& b) { Flip(b, Find(b, SignatureOf(b).signature) + 255); }, PublisherCheck::SignatureInvalid,
         "not its signer's"},
        {"the signed messageDigest changed", "publisher64.exe",
         [](std::string& b) {
             const Sha256Digest d = SignatureOf(b).messageDigest;
             // This also spoils the signature over the attributes, but messageDigest is compared
             // with the indirect data before the signature is verified, so the mismatch is what
             // gets reported.
             Flip(b, Find(b, std::string(d.begin(), d.end())));
         },
         PublisherCheck::AttributesMismatch, "not over its indirect data"},
        {"the vouched image digest changed", "publisher64.exe",
         [](std::string& b) {
             const Sha256Digest d = SignatureOf(b).imageDigest;
             // + 31 is the digest's last byte. The digest is part of the indirect data, so
             // messageDigest stops matching before the image itself is compared.
             Flip(b, Find(b, std::string(d.begin(), d.end())) + 31);
         },
         PublisherCheck::AttributesMismatch, "not over its indirect data"},
        {"the certificate type changed", "publisher64.exe",
         [](std::string& b) { Flip(b, LayoutOf(b).certificateOffset + 6); }, PublisherCheck::SignatureMalformed,
         "no PKCS#7 signature"},
        {"an MZ file without a PE header", "publisher64.exe", [](std::string& b) { b = "MZ" + std::string(200, 'x'); },
         PublisherCheck::Malformed, "no PE header"},
        {"no PE header where e_lfanew points", "publisher64.exe", [](std::string& b) { SetLe32(b, 0x3C, 0x44); },
         PublisherCheck::Malformed, "no PE header"},
        {"a data file", "publisher64.exe", [](std::string& b) { b = "version 7\n"; }, PublisherCheck::NotExecutable,
         "not executable"},
        {"an empty file", "publisher64.exe", [](std::string& b) { b.clear(); }, PublisherCheck::NotExecutable, ""},
    };
    const std::vector<PublisherPin> pins = {PinOf("publisher.spki.der")};
    for (const PublisherCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Loaded anew for each case, so one edit never carries over into the next.
        std::string bytes = ReadFile(c.file);
        c.change(bytes);
        BytesSource source(bytes);
        OpenSslAuthenticode backEnd;
        const PublisherVerdict verdict = CheckPublisher(source, pins, backEnd);
        // Names are compared so that a failure prints words; making one side a std::string
        // compares the text and not two pointers.
        EXPECT_EQ(PublisherCheckName(verdict.check), std::string(PublisherCheckName(c.expected))) << verdict.why;
        EXPECT_NE(DescribePublisherVerdict("Upgrader.exe", verdict, pins).find(c.logged), std::string::npos)
            << DescribePublisherVerdict("Upgrader.exe", verdict, pins);
    }
}

TEST(Authenticode, PinsDecide) {
    const PublisherPin publisher = PinOf("publisher.spki.der");
    const PublisherPin other = PinOf("other.spki.der");
    struct Case {
        std::vector<PublisherPin> pins;
        PublisherCheck expected;
    };
    // No pin, a wrong pin, and the right pin in second place: an empty list accepts nobody, and
    // the match need not come first.
    for (const Case& c : std::vector<Case>{{{}, PublisherCheck::UnknownPublisher},
                                           {{other}, PublisherCheck::UnknownPublisher},
                                           {{other, publisher}, PublisherCheck::Accepted}}) {
        BytesSource source(ReadFile("publisher64.exe"));
        OpenSslAuthenticode backEnd;
        const PublisherVerdict verdict = CheckPublisher(source, c.pins, backEnd);
        // The three rows have 0, 1 and 2 pins, so the count printed tells which one failed.
        EXPECT_EQ(verdict.check, c.expected) << c.pins.size();
        // The signer is reported even when the pins refuse it, which lets the log line name the
        // key.
        EXPECT_EQ(verdict.signer, publisher);
    }
}

TEST(Authenticode, OnlyRsaKeysArePinned) {
    const auto bytesOf = [](const std::string& name) {
        const std::string der = ReadFile(name);
        return std::vector<uint8_t>(der.begin(), der.end());
    };
    EXPECT_TRUE(IsRsaPublicKey(bytesOf("publisher.spki.der")));
    EXPECT_FALSE(IsRsaPublicKey(bytesOf("ec.spki.der")));
    std::vector<uint8_t> trailing = bytesOf("publisher.spki.der");
    // One byte after a complete key must be refused: a pin hashes all the bytes, so the same key
    // with a tail would have a different pin.
    trailing.push_back(0);
    EXPECT_FALSE(IsRsaPublicKey(trailing));
    EXPECT_FALSE(IsRsaPublicKey({}));
}

}  // namespace
}  // namespace mivora
