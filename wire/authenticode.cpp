/*
 * Decides whether a Windows executable was signed, with RSA and SHA-256, by a key the caller has
 * pinned. CheckPublisher drives the work: ReadImageLayout finds the certificate table and the byte
 * ranges the image digest covers, ParseAuthenticodeSignature takes the PKCS#7 structure apart, and
 * the caller's back end hashes and checks the RSA signature. The proof is a chain: the signature
 * covers the signed attributes, their messageDigest covers the indirect data, and that holds the
 * image's digest. The embedded certificate serves to supply the key; acceptance rests on the key's
 * hash being among the pins.
 */
#include "wire/authenticode.h"

#include <algorithm>

#include "wire/certificate.h"

namespace mivora {
namespace {

// Callers that do not want the reason pass null, so the parsers can report through here without
// testing the pointer themselves.
void SetWhy(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

// The caller must have checked that at + 1 lies inside the view, since indexing does no check. The
// casts to uint8_t keep a byte such as 0x80 from being sign-extended where char is signed. Bytes
// 0B 02 read as 0x020B.
uint16_t Le16(std::string_view bytes, std::size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

uint32_t Le32(std::string_view bytes, std::size_t at) {
    // The upper half is widened before the shift, so a set top bit does not land in the sign of an
    // int.
    return static_cast<uint32_t>(Le16(bytes, at)) | static_cast<uint32_t>(Le16(bytes, at + 2)) << 16;
}

// Where the DOS header keeps the file position of the PE signature, as four little-endian bytes.
constexpr std::size_t kDosNewHeaderOffset = 0x3C;
constexpr std::size_t kFileHeaderBytes = 20;
constexpr std::size_t kSizeOfOptionalHeaderAt = 16;  // within the file header
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr std::size_t kChecksumAt = 64;  // within the optional header, both widths
constexpr std::size_t kDirectoryEntryBytes = 8;
// An index counted from zero, so this entry starts 4 * 8 = 32 bytes after the first directory.
constexpr uint32_t kCertificateDirectory = 4;
constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;
// A 4-byte length, a 2-byte revision and a 2-byte type; the DER follows directly.
constexpr std::size_t kWinCertHeaderBytes = 8;

// DER, as far as a SignedData needs it: one-byte tags, definite minimal lengths.
struct Der {
    // The full identifier octet, class and constructed bits included, so one comparison settles
    // all of it. Both views below point into the parsed buffer and are valid no longer than it is.
    uint8_t tag = 0;
    std::string_view whole;    // tag, length and content
    std::string_view content;  // the content octets
};

constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kContext0 = 0xA0;  // [0] constructed
constexpr uint8_t kContext1 = 0xA1;

// OIDs as their DER content octets.
constexpr std::string_view kOidSignedData = "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02";           // 1.2.840.113549.1.7.2
// A string_view built from a literal ends at the first zero byte. None of these OIDs contains one;
// an OID that did would need its length given explicitly.
constexpr std::string_view kOidSpcIndirectData = "\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x04";  // 1.3.6.1.4.1.311.2.1.4
constexpr std::string_view kOidSha256 = "\x60\x86\x48\x01\x65\x03\x04\x02\x01";               // 2.16.840.1.101.3.4.2.1
constexpr std::string_view kOidRsaEncryption = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";        // 1.2.840.113549.1.1.1
constexpr std::string_view kOidSha256WithRsa = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B";        // 1.2.840.113549.1.1.11
constexpr std::string_view kOidContentType = "\x2A\x86\x48\x86\xF7\x0D\x01\x09\x03";          // 1.2.840.113549.1.9.3
constexpr std::string_view kOidMessageDigest = "\x2A\x86\x48\x86\xF7\x0D\x01\x09\x04";        // 1.2.840.113549.1.9.4

// Reads one element off the front of `rest`.
bool Next(std::string_view& rest, Der& out) {
    // Every refusal returns before anything is written, so on failure both `rest` and `out` are as
    // they were.
    if (rest.size() < 2) return false;
    const uint8_t tag = static_cast<uint8_t>(rest[0]);
    if ((tag & 0x1F) == 0x1F) return false;  // a multi-byte tag: nothing a SignedData needs
    const uint8_t first = static_cast<uint8_t>(rest[1]);
    std::size_t header = 2;
    uint64_t length = first;
    if (first & 0x80) {
        const std::size_t count = first & 0x7F;
        if (count == 0 || count > 4 || rest.size() < 2 + count) return false;  // indefinite, or absurd
        length = 0;
        // At most four length bytes are taken, so the value fits easily. For 30 82 01 0A the count
        // is 2, the length 0x010A = 266 and the header 4 bytes.
        for (std::size_t i = 0; i < count; ++i) length = length << 8 | static_cast<uint8_t>(rest[2 + i]);
        // DER's minimal form: the long form only past 127, and no leading zero byte.
        if (length < 0x80 || static_cast<uint8_t>(rest[2]) == 0) return false;
        header += count;
    }
    // Compared by subtraction, which cannot wrap: `header` was already shown to lie within `rest`.
    // An element that claims more bytes than remain is refused here.
    if (length > rest.size() - header) return false;
    out.tag = tag;
    out.whole = rest.substr(0, header + length);
    out.content = rest.substr(header, length);
    rest.remove_prefix(header + length);
    return true;
}

// When the element parses but has another tag, `rest` has still moved past it. A caller therefore
// cannot try a second tag after a failure; for optional elements the code calls Next and looks at
// the tag.
bool Expect(std::string_view& rest, uint8_t tag, Der& out) { return Next(rest, out) && out.tag == tag; }

// The content of the only element of `bytes`, which must be of `tag`.
bool Only(std::string_view bytes, uint8_t tag, Der& out) { return Expect(bytes, tag, out) && bytes.empty(); }

// AlgorithmIdentifier: its OID, parameters absent or NULL.
bool Algorithm(std::string_view& rest, std::string_view& oid) {
    Der seq;
    Der id;
    if (!Expect(rest, kSequence, seq)) return false;
    std::string_view inner = seq.content;
    if (!Expect(inner, kOid, id)) return false;
    oid = id.content;
    // 05 00 is the DER NULL. The length 2 is spelled out because the literal contains a zero byte,
    // at which string_view would otherwise stop.
    return inner.empty() || inner == std::string_view("\x05\x00", 2);
}

bool ToDigest(std::string_view bytes, Sha256Digest& out) {
    // Exactly the digest's size is taken; a shorter or longer value is refused rather than padded
    // or cut.
    if (bytes.size() != out.size()) return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
}

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                       messageDigest DigestInfo }
bool ReadIndirectData(std::string_view content, Sha256Digest& imageDigest, std::string* why) {
    Der data;
    Der digestInfo;
    // The first SEQUENCE is stepped over without looking inside. It is still covered by the
    // signature, because the messageDigest is taken over the whole content.
    if (!Expect(content, kSequence, data) || !Expect(content, kSequence, digestInfo) || !content.empty()) {
        SetWhy(why, "the indirect data is not an SpcIndirectDataContent");
        return false;
    }
    std::string_view inner = digestInfo.content;
    std::string_view algorithm;
    Der digest;
    if (!Algorithm(inner, algorithm) || !Expect(inner, kOctetString, digest) || !inner.empty()) {
        SetWhy(why, "the indirect data's digest does not parse");
        return false;
    }
    // The algorithm is compared as well as the length, since another 32-byte digest would fit the
    // buffer just as well.
    if (algorithm != kOidSha256 || !ToDigest(digest.content, imageDigest)) {
        SetWhy(why, "the image digest is not SHA-256");
        return false;
    }
    return true;
}

// The signer's certificate among those the SignedData carries: the one whose issuer and serial the
// SignerInfo names. Its SubjectPublicKeyInfo, as DER.
bool FindSignerKey(std::string_view certificates, std::string_view issuer, std::string_view serial,
                   std::vector<uint8_t>& key) {
    while (!certificates.empty()) {
        Der certificate;
        Der tbs;
        // A certificate that does not parse ends the search with a refusal, even if the signer's
        // might have followed it.
        if (!Next(certificates, certificate)) return false;
        if (certificate.tag != kSequence) continue;  // another choice of CertificateChoices
        std::string_view outer = certificate.content;
        if (!Expect(outer, kSequence, tbs)) return false;
        std::string_view fields = tbs.content;
        Der field;
        if (!Next(fields, field)) return false;
        // The version is optional. When it is there, `field` is read again, so after this line it
        // holds the serial number in either case.
        if (field.tag == kContext0 && !Next(fields, field)) return false;  // the version
        if (field.tag != kInteger) return false;
        const std::string_view thisSerial = field.whole;
        Der signatureAlgorithm;
        Der thisIssuer;
        Der validity;
        Der subject;
        Der spki;
        if (!Expect(fields, kSequence, signatureAlgorithm) || !Expect(fields, kSequence, thisIssuer) ||
            !Expect(fields, kSequence, validity) || !Expect(fields, kSequence, subject) ||
            !Expect(fields, kSequence, spki)) {
            return false;
        }
        // Tag, length and content are compared as raw bytes. That is sound for lengths because
        // Next accepts just the minimal form, so one length has one encoding. The first match
        // wins.
        if (thisSerial == serial && thisIssuer.whole == issuer) {
            // The whole SubjectPublicKeyInfo is copied, header included, because its hash over
            // exactly these bytes is what a pin is compared with.
            key.assign(spki.whole.begin(), spki.whole.end());
            return true;
        }
    }
    return false;
}

// The signed attributes: the content type must be SpcIndirectDataContent, and exactly one
// messageDigest of SHA-256's size.
bool ReadSignedAttributes(std::string_view attributes, Sha256Digest& messageDigest, std::string* why) {
    // These flags refuse a repeated attribute, where it would be unclear which value counts, and a
    // missing one. Attributes of other types are passed over once their outer form has parsed.
    bool haveDigest = false;
    bool haveType = false;
    while (!attributes.empty()) {
        Der attribute;
        Der type;
        Der values;
        if (!Expect(attributes, kSequence, attribute)) {
            SetWhy(why, "a signed attribute does not parse");
            return false;
        }
        std::string_view inner = attribute.content;
        if (!Expect(inner, kOid, type) || !Expect(inner, kSet, values) || !inner.empty()) {
            SetWhy(why, "a signed attribute does not parse");
            return false;
        }
        Der value;
        if (type.content == kOidMessageDigest) {
            // Only demands a single value in the SET, so two digests inside one attribute are
            // refused as surely as two attributes.
            if (haveDigest || !Only(values.content, kOctetString, value) || !ToDigest(value.content, messageDigest)) {
                SetWhy(why, "the messageDigest attribute is not one SHA-256 digest");
                return false;
            }
            haveDigest = true;
        } else if (type.content == kOidContentType) {
            if (haveType || !Only(values.content, kOid, value) || value.content != kOidSpcIndirectData) {
                SetWhy(why, "the signed content type is not SpcIndirectDataContent");
                return false;
            }
            haveType = true;
        }
    }
    if (!haveDigest || !haveType) {
        SetWhy(why, haveDigest ? "no content type among the signed attributes" : "no messageDigest attribute");
        return false;
    }
    return true;
}

// SignerInfo ::= SEQUENCE { version, issuerAndSerialNumber, digestAlgorithm,
//     authenticatedAttributes [0] IMPLICIT, digestEncryptionAlgorithm, encryptedDigest,
//     unauthenticatedAttributes [1] IMPLICIT OPTIONAL }
bool ReadSignerInfo(std::string_view signerInfo, std::string_view certificates, AuthenticodeSignature& out,
                    std::string* why) {
    Der version;
    Der issuerAndSerial;
    std::string_view digestAlgorithm;
    Der attributes;
    std::string_view signatureAlgorithm;
    Der signature;
    // Version 1 is the form that names the signer by issuer and serial, which is what
    // FindSignerKey looks up.
    if (!Expect(signerInfo, kInteger, version) || version.content != std::string_view("\x01", 1) ||
        !Expect(signerInfo, kSequence, issuerAndSerial)) {
        SetWhy(why, "the signer is not named by issuer and serial");
        return false;
    }
    if (!Algorithm(signerInfo, digestAlgorithm) || digestAlgorithm != kOidSha256) {
        SetWhy(why, "the signer's digest is not SHA-256");
        return false;
    }
    // The attributes are required here, since they carry the messageDigest that ties the signature
    // to the indirect data.
    if (!Expect(signerInfo, kContext0, attributes)) {
        SetWhy(why, "the signer has no signed attributes");
        return false;
    }
    // Signers write either the plain RSA OID or the one that includes SHA-256. Both mean the same
    // here, because the digest algorithm was already held to SHA-256 above.
    if (!Algorithm(signerInfo, signatureAlgorithm) ||
        (signatureAlgorithm != kOidRsaEncryption && signatureAlgorithm != kOidSha256WithRsa)) {
        SetWhy(why, "the signature is not RSA PKCS#1 v1.5");
        return false;
    }
    if (!Expect(signerInfo, kOctetString, signature) || signature.content.empty()) {
        SetWhy(why, "the signature does not parse");
        return false;
    }
    Der unsignedAttributes;
    // The unsigned attributes may be absent. When present they have to parse and end the
    // SignerInfo, but their content is not read, since the signature does not cover it.
    if (!signerInfo.empty() && (!Expect(signerInfo, kContext1, unsignedAttributes) || !signerInfo.empty())) {
        SetWhy(why, "bytes follow the signer's signature");
        return false;
    }
    if (!ReadSignedAttributes(attributes.content, out.messageDigest, why)) return false;

    std::string_view names = issuerAndSerial.content;
    Der issuer;
    Der serial;
    if (!Expect(names, kSequence, issuer) || !Expect(names, kInteger, serial) || !names.empty()) {
        SetWhy(why, "the signer is not named by issuer and serial");
        return false;
    }
    // Both are passed with tag and length, the form FindSignerKey compares. An empty certificate
    // list ends here too.
    if (!FindSignerKey(certificates, issuer.whole, serial.whole, out.signerPublicKey)) {
        SetWhy(why, "the signer's certificate is not among the certificates");
        return false;
    }
    if (!IsRsaPublicKey(out.signerPublicKey)) {
        SetWhy(why, "the signer's key is not an RSA key");
        return false;
    }
    // The signature is over the attributes' DER as a SET OF, not under the [0] tag they travel with.
    out.signedAttributes.assign(attributes.whole);
    // Replaces the one tag byte, A0 by 31, and leaves length and content alone. Both tags take one
    // byte, so nothing shifts; without this the RSA check would run over other bytes than the
    // signer hashed.
    out.signedAttributes[0] = static_cast<char>(kSet);
    out.signature.assign(signature.content);
    return true;
}

bool ReadSignedData(std::string_view der, AuthenticodeSignature& out, std::string* why) {
    Der contentInfo;
    if (!Only(der, kSequence, contentInfo)) {
        SetWhy(why, "the signature is not one DER ContentInfo");
        return false;
    }
    std::string_view rest = contentInfo.content;
    Der type;
    Der explicitContent;
    Der signedData;
    // The SignedData sits in an explicit [0] wrapper, so two layers are opened, and neither may
    // hold anything beside it.
    if (!Expect(rest, kOid, type) || type.content != kOidSignedData || !Expect(rest, kContext0, explicitContent) ||
        !rest.empty() || !Only(explicitContent.content, kSequence, signedData)) {
        SetWhy(why, "the signature is not a PKCS#7 SignedData");
        return false;
    }
    rest = signedData.content;
    Der version;
    Der digestAlgorithms;
    Der encapsulated;
    // The version and the set of digest algorithms are read past, not judged: the algorithm that
    // counts is the signer's own, which ReadSignerInfo checks.
    if (!Expect(rest, kInteger, version) || !Expect(rest, kSet, digestAlgorithms) ||
        !Expect(rest, kSequence, encapsulated)) {
        SetWhy(why, "the SignedData does not parse");
        return false;
    }
    std::string_view inner = encapsulated.content;
    Der contentType;
    Der wrapped;
    Der indirect;
    if (!Expect(inner, kOid, contentType) || contentType.content != kOidSpcIndirectData ||
        !Expect(inner, kContext0, wrapped) || !inner.empty() || !Only(wrapped.content, kSequence, indirect)) {
        SetWhy(why, "the signed content is not SpcIndirectDataContent");
        return false;
    }
    if (!ReadIndirectData(indirect.content, out.imageDigest, why)) return false;
    // messageDigest is over the content octets, without the SEQUENCE's own tag and length.
    out.indirectData.assign(indirect.content);

    Der element;
    // Two optional parts may precede the signers, so `element` holds the next unread one:
    // certificates under [0], then revocation lists under [1], then the SET of signers, which must
    // come last. Each part found moves `element` on by one.
    if (!Next(rest, element)) {
        SetWhy(why, "the SignedData has no signer");
        return false;
    }
    std::string_view certificates;
    if (element.tag == kContext0) {
        certificates = element.content;
        if (!Next(rest, element)) {
            SetWhy(why, "the SignedData has no signer");
            return false;
        }
    }
    if (element.tag == kContext1 && !Next(rest, element)) {  // revocation lists: not used
        SetWhy(why, "the SignedData has no signer");
        return false;
    }
    Der signerInfo;
    // With a second signer it would be open whose key the verdict speaks of, so Only insists on a
    // single SignerInfo.
    if (element.tag != kSet || !rest.empty() || !Only(element.content, kSequence, signerInfo)) {
        SetWhy(why, "the SignedData does not hold exactly one signer");
        return false;
    }
    return ReadSignerInfo(signerInfo.content, certificates, out, why);
}

// Eight hex digits, the first four bytes, to keep messages readable. The decision in
// CheckPublisher compares whole pins.
std::string ShortPin(const PublisherPin& pin) { return PinHex(pin).substr(0, 8) + "\u2026"; }

// Hashes the ranges in pieces of kImageHeadBytes * 16, so that a large image is never held whole.
bool DigestOf(ImageSource& file, const std::vector<ByteRange>& ranges, AuthenticodeBackEnd& backEnd, Sha256Digest& out,
              bool& readFailed) {
    // Tells the caller which side failed: true for the image source, false for the hasher, which
    // CheckPublisher reports as Unreadable or CheckFailed.
    readFailed = false;
    const std::unique_ptr<Sha256Hasher> stream = backEnd.StartSha256();
    if (!stream) return false;
    std::string buffer(kImageHeadBytes * 16, '\0');
    // The ranges run into one hash stream in their order, as if the bytes left out between them
    // did not exist.
    for (const ByteRange& range : ranges) {
        uint64_t done = 0;
        while (done < range.length) {
            // The smaller value is chosen in 64 bits and then narrowed, so a range longer than a
            // 32-bit size_t is not cut before the comparison.
            const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), range.length - done));
            if (!file.Read(range.offset + done, count, buffer.data())) {
                readFailed = true;
                return false;
            }
            if (!stream->Update(std::string_view(buffer.data(), count))) return false;
            done += count;
        }
    }
    return stream->Finish(out);
}

bool Sha256Of(std::string_view bytes, AuthenticodeBackEnd& backEnd, Sha256Digest& out) {
    const std::unique_ptr<Sha256Hasher> stream = backEnd.StartSha256();
    return stream && stream->Update(bytes) && stream->Finish(out);
}

// For refusals made before the signer's key has been hashed. Later ones fill in the verdict at
// hand instead, so that it keeps the signer.
PublisherVerdict Refuse(PublisherCheck check, std::string why) {
    PublisherVerdict verdict;
    verdict.check = check;
    verdict.why = std::move(why);
    return verdict;
}

}  // namespace

ImageKind ReadImageLayout(std::string_view head, uint64_t fileSize, ImageLayout& out, std::string* why) {
    out = ImageLayout{};
    // A file that does not start with MZ, an empty one included, is a case of its own and not an
    // error, so no reason is given.
    if (head.size() < 2 || head.substr(0, 2) != "MZ") return ImageKind::NotExecutable;
    if (head.size() < kDosNewHeaderOffset + 4) {
        SetWhy(why, "too short for a PE image");
        return ImageKind::Malformed;
    }
    // Held in 64 bits: the field can be as large as 0xFFFFFFFF, and the sums below would wrap in
    // 32.
    const uint64_t pe = Le32(head, kDosNewHeaderOffset);
    // The size test has to come first, because substr throws when its start lies past the end. The
    // extra 2 bytes cover the magic read below.
    if (pe + 4 + kFileHeaderBytes + 2 > head.size() || head.substr(pe, 4) != std::string_view("PE\0\0", 4)) {
        SetWhy(why, "no PE header");
        return ImageKind::Malformed;
    }
    const uint64_t fileHeader = pe + 4;
    const uint64_t optional = fileHeader + kFileHeaderBytes;
    const uint16_t optionalSize = Le16(head, fileHeader + kSizeOfOptionalHeaderAt);
    const uint16_t magic = Le16(head, optional);
    if (magic != kPe32Magic && magic != kPe32PlusMagic) {
        SetWhy(why, "an optional header of no known kind");
        return ImageKind::Malformed;
    }
    // The 16 bytes between the two are the four stack and heap sizes, each 8 bytes instead of 4 in
    // PE32+. The certificate entry thus lies 92 + 4 + 32 = 128 or 108 + 4 + 32 = 144 bytes into
    // the optional header.
    const uint64_t countAt = optional + (magic == kPe32Magic ? 92 : 108);
    const uint64_t directories = countAt + 4;
    const uint64_t certificateEntry = directories + kCertificateDirectory * kDirectoryEntryBytes;
    // The entry must lie in the bytes at hand, in the file, in the optional header's declared size
    // and within the declared number of directories. Failing any of these, its eight bytes would
    // be something else than a certificate entry.
    if (certificateEntry + kDirectoryEntryBytes > head.size() || certificateEntry + kDirectoryEntryBytes > fileSize ||
        certificateEntry + kDirectoryEntryBytes > optional + optionalSize ||
        Le32(head, countAt) <= kCertificateDirectory) {
        SetWhy(why, "no certificate table entry in the PE header");
        return ImageKind::Malformed;
    }
    // Unlike the other directories, this one holds a file offset and not an address in the loaded
    // image, so it can be compared with file positions directly.
    const uint64_t tableOffset = Le32(head, certificateEntry);
    const uint64_t tableSize = Le32(head, certificateEntry + 4);
    const uint64_t checksum = optional + kChecksumAt;
    const uint64_t afterEntry = certificateEntry + kDirectoryEntryBytes;
    uint64_t end = fileSize;
    if (tableSize != 0 || tableOffset != 0) {
        // The table lies past the headers; whether it ends the file is the caller's to judge.
        if (tableSize == 0 || tableOffset < afterEntry) {
            SetWhy(why, "the certificate table lies inside the headers");
            return ImageKind::Malformed;
        }
        out.certificateOffset = tableOffset;
        out.certificateSize = tableSize;
        // An offset past the end of the file is cut to the file size here, which keeps the last
        // range readable; CheckPublisher then refuses the signature as cut short.
        end = std::min(fileSize, tableOffset);
    }
    // The checksum and the certificate entry are left out because signing itself changes them. For
    // a PE32 image whose PE header is at 128, the optional header is at 152, so the ranges are 0
    // to 216, 220 to 280, and 288 to the table or the file's end.
    out.digestRanges.push_back({0, checksum});
    out.digestRanges.push_back({checksum + 4, certificateEntry - (checksum + 4)});
    if (end > afterEntry) out.digestRanges.push_back({afterEntry, end - afterEntry});
    return ImageKind::Image;
}

bool ParseAuthenticodeSignature(std::string_view table, AuthenticodeSignature& out, std::string* why) {
    out = AuthenticodeSignature{};
    if (table.size() < kWinCertHeaderBytes) {
        SetWhy(why, "the certificate table is too short");
        return false;
    }
    const uint32_t length = Le32(table, 0);
    if (Le16(table, 4) != kWinCertRevision2 || Le16(table, 6) != kWinCertTypePkcsSignedData) {
        SetWhy(why, "the certificate table holds no PKCS#7 signature");
        return false;
    }
    // One entry, zero-padded to the 8-byte boundary the format keeps.
    if (length < kWinCertHeaderBytes || length > table.size() || table.size() - length >= 8) {
        SetWhy(why, "the certificate table's length does not match its entry");
        return false;
    }
    std::string_view body = table.substr(kWinCertHeaderBytes, length - kWinCertHeaderBytes);
    Der signedData;
    std::string_view rest = body;
    if (!Next(rest, signedData)) {
        SetWhy(why, "the signature is not one DER ContentInfo");
        return false;
    }
    // Measured from the end of the DER and not from the declared length, which may or may not
    // count the padding. With 1001 bytes of DER in a table of 1016, 7 zero bytes remain whether
    // the entry says 1009 or 1016.
    const std::string_view padding = table.substr(kWinCertHeaderBytes + signedData.whole.size());
    // Fewer than 8 bytes, all zero, is what alignment can need. The image digest stops at the
    // table, so other bytes here would be covered by nothing.
    if (padding.size() >= 8 || padding.find_first_not_of('\0') != std::string_view::npos) {
        SetWhy(why, "bytes follow the signature in the certificate table");
        return false;
    }
    return ReadSignedData(signedData.whole, out, why);
}

bool IsRsaPublicKey(const std::vector<uint8_t>& spki) {
    std::string_view rest(reinterpret_cast<const char*>(spki.data()), spki.size());
    Der info;
    Der key;
    // An empty key fails here, as Next needs at least two bytes.
    if (!Only(rest, kSequence, info)) return false;
    std::string_view inner = info.content;
    std::string_view algorithm;
    // Tag 0x03 is the BIT STRING that wraps the key. Its presence is checked, but the modulus and
    // exponent inside are left to the back end.
    return Algorithm(inner, algorithm) && algorithm == kOidRsaEncryption && Expect(inner, 0x03, key) && inner.empty();
}

const char* PublisherCheckName(PublisherCheck check) {
    switch (check) {
        case PublisherCheck::NotExecutable: return "NotExecutable";
        case PublisherCheck::Accepted: return "Accepted";
        case PublisherCheck::Malformed: return "Malformed";
        case PublisherCheck::Unsigned: return "Unsigned";
        case PublisherCheck::Unreadable: return "Unreadable";
        case PublisherCheck::TrailingBytes: return "TrailingBytes";
        case PublisherCheck::SignatureMalformed: return "SignatureMalformed";
        case PublisherCheck::AttributesMismatch: return "AttributesMismatch";
        case PublisherCheck::SignatureInvalid: return "SignatureInvalid";
        case PublisherCheck::DigestMismatch: return "DigestMismatch";
        case PublisherCheck::UnknownPublisher: return "UnknownPublisher";
        case PublisherCheck::CheckFailed: return "CheckFailed";
    }
    // Reached for a value outside the enumeration. Without a default label, compilers can warn
    // when a new enumerator has no case.
    return "?";
}

// The order of the steps gives the answers their meaning. The pins come last, so UnknownPublisher
// says that the image is intact and properly signed, just by another key. The signature is checked
// before the image is hashed, so a large file is not read through for a signature that does not
// hold.
PublisherVerdict CheckPublisher(ImageSource& file, const std::vector<PublisherPin>& pins,
                                AuthenticodeBackEnd& backEnd) {
    const uint64_t size = file.Size();
    // A file shorter than kImageHeadBytes is read whole, and ReadImageLayout judges whether that
    // is enough for the headers.
    std::string head(static_cast<std::size_t>(std::min<uint64_t>(size, kImageHeadBytes)), '\0');
    if (!file.Read(0, head.size(), head.data())) return Refuse(PublisherCheck::Unreadable, "cannot be read");
    ImageLayout layout;
    std::string why;
    switch (ReadImageLayout(head, size, layout, &why)) {
        case ImageKind::NotExecutable: return Refuse(PublisherCheck::NotExecutable, "");
        case ImageKind::Malformed:
            return Refuse(PublisherCheck::Malformed, "not a PE image that can be signed: " + why);
        case ImageKind::Image: break;
    }
    if (!layout.Signed()) return Refuse(PublisherCheck::Unsigned, "not signed");
    if (layout.certificateOffset + layout.certificateSize > size) {
        return Refuse(PublisherCheck::SignatureMalformed, "its signature is cut short");
    }
    // The table has to end exactly where the file does. The last digest range stops at the table,
    // so bytes after it could change without the digest noticing.
    if (layout.certificateOffset + layout.certificateSize < size) {
        return Refuse(PublisherCheck::TrailingBytes, "bytes follow its signature");
    }
    // The limit is applied before the buffer is allocated, because the size comes from the file
    // itself.
    if (layout.certificateSize > kMaxCertificateTableBytes) {
        return Refuse(PublisherCheck::SignatureMalformed, "its signature is larger than any we take");
    }
    std::string table(static_cast<std::size_t>(layout.certificateSize), '\0');
    if (!file.Read(layout.certificateOffset, table.size(), table.data())) {
        return Refuse(PublisherCheck::Unreadable, "cannot be read");
    }
    AuthenticodeSignature signature;
    if (!ParseAuthenticodeSignature(table, signature, &why)) {
        return Refuse(PublisherCheck::SignatureMalformed, "its signature does not parse: " + why);
    }
    Sha256Digest indirectDigest{};
    if (!Sha256Of(signature.indirectData, backEnd, indirectDigest)) {
        return Refuse(PublisherCheck::CheckFailed, "cannot be hashed");
    }
    // This links the signed attributes to the indirect data. Without it a valid signature could
    // stand beside an image digest its signer had not signed.
    if (indirectDigest != signature.messageDigest) {
        return Refuse(PublisherCheck::AttributesMismatch, "its signed attributes are not over its indirect data");
    }
    PublisherVerdict verdict;
    // The signer is identified by the SHA-256 of its SubjectPublicKeyInfo, so a renewed
    // certificate for the same key still matches its pin.
    if (!Sha256Of(std::string_view(reinterpret_cast<const char*>(signature.signerPublicKey.data()),
                                   signature.signerPublicKey.size()),
                  backEnd, verdict.signer)) {
        return Refuse(PublisherCheck::CheckFailed, "cannot be hashed");
    }
    // From here on each refusal is written into this verdict, so that its description can name the
    // key.
    verdict.signerKnown = true;
    const SignatureResult result =
        backEnd.VerifyRsaSha256(signature.signerPublicKey, signature.signedAttributes, signature.signature);
    if (result != SignatureResult::Valid) {
        // A check that could not be carried out is kept apart from a signature found wrong, since
        // the first says nothing about the file.
        verdict.check =
            result == SignatureResult::Failed ? PublisherCheck::CheckFailed : PublisherCheck::SignatureInvalid;
        verdict.why = result == SignatureResult::Failed ? "its signature could not be checked"
                                                        : "its signature is not its signer's";
        return verdict;
    }
    Sha256Digest imageDigest{};
    bool readFailed = false;
    if (!DigestOf(file, layout.digestRanges, backEnd, imageDigest, readFailed)) {
        verdict.check = readFailed ? PublisherCheck::Unreadable : PublisherCheck::CheckFailed;
        verdict.why = readFailed ? "cannot be read" : "cannot be hashed";
        return verdict;
    }
    // The digest just computed from the file against the one the signature vouches for: the last
    // link of the chain.
    if (imageDigest != signature.imageDigest) {
        verdict.check = PublisherCheck::DigestMismatch;
        verdict.why = "changed after it was signed";
        return verdict;
    }
    // The full digests are compared. With no pins at all, an otherwise good file ends as
    // UnknownPublisher.
    if (std::find(pins.begin(), pins.end(), verdict.signer) == pins.end()) {
        verdict.check = PublisherCheck::UnknownPublisher;
        verdict.why = "signed by a key the rule does not name";
        return verdict;
    }
    verdict.check = PublisherCheck::Accepted;
    return verdict;
}

std::string PinHex(const PublisherPin& pin) { return HexOf(std::vector<uint8_t>(pin.begin(), pin.end())); }

std::string DescribePublisherVerdict(std::string_view name, const PublisherVerdict& verdict,
                                     const std::vector<PublisherPin>& pins) {
    std::string line(name);
    line += ": ";
    // This answer shows both sides, the key found and the keys expected, since that is what
    // someone has to compare when a publisher changes keys.
    if (verdict.check == PublisherCheck::UnknownPublisher) {
        line += "signed by key " + ShortPin(verdict.signer) + ", the rule names ";
        // The separator is put before every pin but the first, so the list has no trailing comma.
        for (std::size_t i = 0; i < pins.size(); ++i) line += (i ? ", " : "") + ShortPin(pins[i]);
        return line;
    }
    // Passed is true for a file that is not executable as well as for an accepted one, so the two
    // are told apart here.
    if (verdict.Passed())
        return line + (verdict.check == PublisherCheck::Accepted ? "signed by key " + ShortPin(verdict.signer)
                                                                 : "not executable");
    line += verdict.why;
    // The key is added where it had been found before the refusal, as in "setup.exe: changed after
    // it was signed (signer key 1a2b3c4d…)". An unsigned file gets the reason alone.
    if (verdict.signerKnown) line += " (signer key " + ShortPin(verdict.signer) + ")";
    return line;
}

}  // namespace mivora
