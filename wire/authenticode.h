// The Authenticode signature of a Windows executable image, read by our own code: where the image's
// digest ranges lie, and what the embedded PKCS#7 SignedData says (the image digest it vouches for,
// the signer's public key, the signature over the signed attributes). A pinned publisher's key, not a
// chain to a system root, decides who may sign: no network, no root store, the same answer on XP as
// on Windows 11. No I/O and no cryptography here: the launcher hashes and verifies with CryptoAPI,
// the release tool and the tests with OpenSSL, through AuthenticodeBackEnd.
//
// Only what an old CryptoAPI checks is taken: SHA-256 digests, and an RSA key signing with PKCS#1
// v1.5. Only the primary signature counts; a nested one is an unsigned attribute and is ignored.
// Everything in the signature is DER; BER's indefinite lengths are refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wire/trust.h"

namespace mivora {

using Sha256Digest = std::array<uint8_t, 32>;

// The file's first bytes that must hold every header the digest needs: the DOS header, the PE
// signature, the file header and the optional header with its data directories.
constexpr std::size_t kImageHeadBytes = 4096;
// The certificate table read into memory: a leaf, a few chain certificates and a timestamp fit many
// times over; a larger table is refused before it is read.
constexpr std::size_t kMaxCertificateTableBytes = 256 * 1024;

struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

enum class ImageKind {
    NotExecutable,  // no "MZ" at the start: a data file
    Image,          // a PE image whose headers the digest needs were read
    Malformed,      // starts with "MZ" but its PE headers cannot be read: a DOS program, or broken
};

// Where an image's digest and signature lie. The digest covers the whole file but the optional
// header's checksum, the certificate table's directory entry and the certificate table itself;
// nothing may follow the table, so no bytes ride along unsigned.
struct ImageLayout {
    std::vector<ByteRange> digestRanges;  // in file order, within the file, none empty
    uint64_t certificateOffset = 0;       // the certificate table (maybe past the end of a cut file);
                                          // both 0 for an unsigned image
    uint64_t certificateSize = 0;
    bool Signed() const { return certificateSize != 0; }
};

// Reads the headers from `head` (the file's first min(fileSize, kImageHeadBytes) bytes). Anything
// that starts with "MZ" counts as executable, since Windows runs an MZ file without a PE header too
// (a DOS program on a 32-bit XP); such a file is Malformed, and *why says what failed.
ImageKind ReadImageLayout(std::string_view head, uint64_t fileSize, ImageLayout& out, std::string* why);

// What the primary signature says, as read from the certificate table.
struct AuthenticodeSignature {
    Sha256Digest imageDigest{};            // the digest the signer vouches for (SpcIndirectDataContent)
    std::string indirectData;              // SpcIndirectDataContent's content octets: what messageDigest hashes
    Sha256Digest messageDigest{};          // the signed attribute
    std::string signedAttributes;          // DER, re-tagged as a SET: what the signature is over
    std::string signature;                 // RSA PKCS#1 v1.5, big-endian
    std::vector<uint8_t> signerPublicKey;  // DER SubjectPublicKeyInfo of the signer's certificate
};

// Reads the certificate table (one WIN_CERTIFICATE holding a PKCS#7 SignedData, zero-padded to 8
// bytes). False, with a one-line reason in *why, for anything else: another certificate type, bytes
// that are not DER, another content than SpcIndirectDataContent, a digest other than SHA-256, a key
// other than RSA, no messageDigest attribute, no certificate matching the signer.
bool ParseAuthenticodeSignature(std::string_view table, AuthenticodeSignature& out, std::string* why);

// The pin of a publisher: SHA-256 of its certificate's DER SubjectPublicKeyInfo. A renewed
// certificate over the same key keeps the pin.
using PublisherPin = Sha256Digest;

// Whether the DER SubjectPublicKeyInfo is an RSA key (rsaEncryption), the only kind pinned.
bool IsRsaPublicKey(const std::vector<uint8_t>& spki);

class Sha256Hasher {
public:
    virtual ~Sha256Hasher() = default;
    virtual bool Update(std::string_view bytes) = 0;
    virtual bool Finish(Sha256Digest& out) = 0;
};

// The crypto of whoever checks: SHA-256 in pieces, and an RSA PKCS#1 v1.5 SHA-256 verification
// under a DER SubjectPublicKeyInfo. A null stream means the back end could not start a hash.
class AuthenticodeBackEnd {
public:
    virtual ~AuthenticodeBackEnd() = default;
    virtual std::unique_ptr<Sha256Hasher> StartSha256() = 0;
    virtual SignatureResult VerifyRsaSha256(const std::vector<uint8_t>& spki, std::string_view message,
                                            std::string_view signature) = 0;
};

// A file as the check reads it: the launcher's held handle, the tool's file, a test's bytes.
class ImageSource {
public:
    virtual ~ImageSource() = default;
    virtual uint64_t Size() = 0;
    // Exactly `count` bytes at `offset`, or false.
    virtual bool Read(uint64_t offset, std::size_t count, char* out) = 0;
};

enum class PublisherCheck {
    NotExecutable,       // a data file: the rule does not cover it
    Accepted,            // a pinned publisher signed exactly these bytes
    Malformed,           // starts with "MZ" but is no PE image that can carry a signature
    Unsigned,            // no certificate table
    Unreadable,          // the file could not be read
    TrailingBytes,       // bytes follow the certificate table
    SignatureMalformed,  // the table is cut short, or it or its PKCS#7 does not parse (BER, not RSA, ...)
    AttributesMismatch,  // messageDigest is not the SHA-256 of the SpcIndirectDataContent
    SignatureInvalid,    // the signer's key did not sign the signed attributes
    DigestMismatch,      // the image's bytes are not those the signer vouched for
    UnknownPublisher,    // a valid signature by a key the rule does not name
    CheckFailed,         // the back end could not hash or verify at all
};

const char* PublisherCheckName(PublisherCheck check);

struct PublisherVerdict {
    PublisherCheck check = PublisherCheck::CheckFailed;
    PublisherPin signer{};  // set once the signature parsed
    bool signerKnown = false;
    std::string why;  // a one-line reason where the check refused
    bool Passed() const { return check == PublisherCheck::Accepted || check == PublisherCheck::NotExecutable; }
};

// The whole check of one file, in the order that never trusts a byte before it must: the layout,
// the table's size and place, the PKCS#7 walk, messageDigest against the indirect data, the
// signature by the signer's key, the image digest, and last the pin. An empty `pins` accepts no
// signer.
PublisherVerdict CheckPublisher(ImageSource& file, const std::vector<PublisherPin>& pins, AuthenticodeBackEnd& backEnd);

// "Upgrader.exe: signed by key 3f2a…, the rule names 9c41…" and its kin: the log line for a refusal.
// Keys are shown by their pins' first eight hex digits.
std::string DescribePublisherVerdict(std::string_view name, const PublisherVerdict& verdict,
                                     const std::vector<PublisherPin>& pins);

std::string PinHex(const PublisherPin& pin);

}  // namespace mivora
