// A release key's certificate, Upgrade.cert in the upgrade folder: one or more root keys (built into
// the launcher, kept offline by the maker) vouch that a release key may sign upgrades of a product,
// from a serial number on, within a window of time. Plain text over plain data: no I/O and no
// cryptography here; the launcher checks the signatures with CryptoAPI, the release tool with OpenSSL.
//
//   mivora-release-certificate 1
//   product <name>
//   serial <N>
//   not-before <YYYY-MM-DDTHH:MM:SSZ>
//   not-after <YYYY-MM-DDTHH:MM:SSZ>
//   key <release public key: DER SubjectPublicKeyInfo, lowercase hex>
//   root-signature <RSA-3072 PKCS#1 v1.5 SHA-256 signature, big-endian, lowercase hex>
//   ...
//
// ASCII, LF after every line, no BOM. The roots sign the first six lines exactly as written (the
// signed body); one to kMaxRootSignatures root-signature lines follow, sorted by bytes, none twice.
// As with the manifest, only the canonical spelling parses: a certificate that parses formats back
// to the same bytes. A later format gets another first line, which this parser refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mivora {

// Room for the largest canonical certificate: eight signatures and a key far larger than RSA-3072's
// 422 DER bytes. The launcher reads no more than this.
constexpr std::size_t kMaxCertificateBytes = 12 * 1024;
constexpr std::size_t kMaxRootSignatures = 8;
constexpr std::size_t kMaxCertificateKeyBytes = 1024;
// An RSA-3072 PKCS#1 v1.5 signature: the manifest's (Upgrade.manifest.sig) and each root's here.
constexpr std::size_t kSignatureBytes = 384;
constexpr std::size_t kRootSignatureBytes = kSignatureBytes;
constexpr std::size_t kMaxProductNameLength = 32;

struct Certificate {
    std::string product;    // [A-Za-z0-9._-], 1 to kMaxProductNameLength characters
    uint32_t serial = 0;    // 1 and up
    int64_t notBefore = 0;  // seconds since 1970-01-01 UTC; the window holds both ends
    int64_t notAfter = 0;
    std::vector<uint8_t> releaseKey;               // DER SubjectPublicKeyInfo
    std::vector<std::vector<uint8_t>> signatures;  // kRootSignatureBytes each, sorted, distinct
};

// Reads a certificate. False (and a one-line reason in *error when error is not null) for anything
// but the canonical form: an unknown first line, a line out of place, bad hex or time, a number out
// of range or with leading zeros, a window that ends before it starts, no signature or more than
// kMaxRootSignatures, signatures unsorted or repeated, a missing final LF, trailing bytes, more than
// kMaxCertificateBytes.
bool ParseCertificate(std::string_view text, Certificate& out, std::string* error);

// The root-signature lines that end a root-signed file (here and in wire/publishers.h): one to
// kMaxRootSignatures, each kRootSignatureBytes in lowercase hex, sorted by bytes, none twice, every
// line ending with LF and nothing after them. False with a one-line reason in *error.
bool ParseRootSignatureLines(std::string_view lines, std::vector<std::vector<uint8_t>>& out, std::string* error);
std::string FormatRootSignatureLines(const std::vector<std::vector<uint8_t>>& signatures);

// The bytes the roots sign: the six body lines.
std::string CertificateSignedBytes(const Certificate& certificate);

// The whole file: the body and one line per signature, sorted (FormatCertificate sorts them).
std::string FormatCertificate(const Certificate& certificate);

// What an installation remembers of the certificates it accepted (MIVORA.ini: CERT_SERIAL and
// CERT_NOT_BEFORE), written only after a package under them fully verified.
struct CertificateFloor {
    uint32_t highestSerial = 0;
    int64_t newestNotBefore = 0;
};

enum class CertificateCheck {
    Valid,
    TooFewRootSignatures,  // fewer distinct embedded roots signed the body than the threshold asks
    WrongProduct,
    SerialRevoked,  // below the highest serial this installation accepted
    NotYetValid,
    Expired,
};

const char* CertificateCheckName(CertificateCheck check);

// The time a certificate is judged at. The launcher has no trusted clock: it takes the machine's,
// but never earlier than the newest not-before of a certificate it already accepted, so a clock set
// back can neither make the certificate in use "not yet valid" (no lock-out) nor readmit one that
// had expired before that certificate was issued.
int64_t EffectiveTime(int64_t machineClock, const CertificateFloor& floor);

// The launcher's judgement of a parsed certificate whose root signatures were counted by the caller
// (rootsSigned: distinct embedded roots with a valid signature over CertificateSignedBytes), in the
// order a maker would want to hear them: trust first, then product, serial and time.
CertificateCheck JudgeCertificate(const Certificate& certificate, std::size_t rootsSigned, std::size_t threshold,
                                  std::string_view product, int64_t machineClock, const CertificateFloor& floor);

// The floor after a package under this certificate fully verified: neither value ever goes down.
CertificateFloor RaiseFloor(const CertificateFloor& floor, const Certificate& certificate);

// "YYYY-MM-DDTHH:MM:SSZ", years 1970 to 9999, in UTC. Parse refuses any other spelling.
bool ParseUtcTime(std::string_view text, int64_t& seconds);
std::string FormatUtcTime(int64_t seconds);

// The product name rule (Certificate::product).
bool IsProductName(std::string_view name);

std::string HexOf(const std::vector<uint8_t>& bytes);
// Lowercase hex only, an even number of digits.
bool ParseHex(std::string_view text, std::vector<uint8_t>& bytes);

}  // namespace mivora
