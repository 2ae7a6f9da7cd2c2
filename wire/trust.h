// Whether an upgrade folder's manifest may be trusted: the one procedure that the launcher (with
// CryptoAPI) and the release tool's verify (with OpenSSL) both follow, so that the tool refuses
// exactly what a launcher would and the two cannot drift apart. No I/O and no cryptography here: the
// caller reads Upgrade.manifest, Upgrade.manifest.sig and Upgrade.cert, and plugs in its own check of
// an RSA-3072 PKCS#1 v1.5 SHA-256 signature.
//
// Who may sign: a root key directly (as every package was signed before release keys), or a release
// key whose certificate (wire/certificate.h) enough roots signed. When the folder holds a
// certificate, only its release key counts; a direct root signature counts only where one root
// suffices (threshold 1), since with more it would let a single root overrule the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/certificate.h"
#include "wire/manifest.h"

namespace mivora {

// A public key as the procedure names it: the roots are 0 to rootCount - 1, in the order the caller
// trusts them; a certificate's release key gets whatever handle the checker's ImportReleaseKey gives.
using TrustKey = std::size_t;

enum class SignatureResult {
    Valid,
    Invalid,  // not made by this key over this message, or not a signature at all
    Failed,   // the back end could not check anything (the release tool reports why; CryptoAPI never says)
};

// The back end's signature check. A checker may keep the reason of its last failure for its caller.
class SignatureChecker {
public:
    virtual ~SignatureChecker() = default;
    virtual SignatureResult Verify(TrustKey key, std::string_view message, std::string_view signature) = 0;
    // A handle for a certificate's release key (DER SubjectPublicKeyInfo); false when the back end
    // takes it for no usable key.
    virtual bool ImportReleaseKey(const std::vector<uint8_t>& der, TrustKey& key) = 0;
    // Whether two roots are one key: a root listed twice must not count as two of k.
    virtual bool SameKey(TrustKey a, TrustKey b) = 0;
};

// What a check trusts and remembers: the roots (only their number; the checker holds the keys), how
// many of them must sign a certificate, the product a certificate must name, the time to judge at
// (seconds since 1970 UTC; EffectiveTime raises it to the floor) and the installation's floor.
// floorReadable false: the installation's record of its highest serial is there but cannot be read;
// no certificate is then taken (a revoked key could pass under a floor read as none), while a folder
// a root signed itself still is, so that nobody is locked out.
// fetchedInsideWindow: the folder is the package this installation downloaded and recorded, whose
// certificate was judged inside its window then; its running out since does not strand the package
// (the product, the serial floor and the not-before are still judged, every file still hashed).
struct TrustPolicy {
    std::size_t rootCount = 0;
    std::size_t threshold = 1;
    std::string product;
    int64_t clock = 0;
    CertificateFloor floor;
    bool floorReadable = true;
    bool fetchedInsideWindow = false;
};

// Whether the folder holds Upgrade.cert, and whether the caller could read it (within
// kMaxCertificateBytes).
enum class CertificatePresence { Absent, Read, Unreadable };

// The bytes of the folder's head files as the caller read them.
struct SignedFiles {
    std::string_view manifest;
    std::string_view signature;
    CertificatePresence certificatePresence = CertificatePresence::Absent;
    std::string_view certificate;  // when Read
};

// The rule that refused, in the order they are applied; Accepted when none did.
enum class TrustRule {
    Accepted,
    SignatureSize,           // the signature is not kSignatureBytes long
    CertificateUnreadable,   // Upgrade.cert is there, but the caller could not read it
    CertificateMalformed,    // Upgrade.cert does not parse (why says how)
    FloorUnreadable,         // the installation's serial floor cannot be read: no certificate is taken
    TooFewRootSignatures,    // fewer roots signed the certificate than the threshold asks
    WrongProduct,            // the certificate names another product
    SerialRevoked,           // the certificate's serial is below the installation's highest
    NotYetValid,             // the judging time is before the certificate's window
    Expired,                 // the judging time is after it
    ReleaseKeyUnusable,      // the certificate's key is no key the checker takes
    RootSignatureForbidden,  // no certificate, and the threshold asks for more than one root
    NotSigned,               // the signature is not the release key's (certified) or any root's
    CheckFailed,             // the checker could not check the manifest's signature at all
    ManifestMalformed,       // signed, but not a manifest (why says how)
    WrongVersion,            // a validly signed manifest of another upgrade version: a replay
};

// "Accepted", "NotSigned", ... for logs and test messages.
const char* TrustRuleName(TrustRule rule);

struct TrustVerdict {
    TrustRule rule = TrustRule::Accepted;
    bool certified = false;       // the signature is the certificate's release key's, not a root's
    TrustKey signer = 0;          // the root that signed directly, or the release key's handle
    Certificate certificate;      // as parsed, when Upgrade.cert was read and parsed
    std::size_t rootsSigned = 0;  // roots counted over the certificate's body
    int64_t judgedAt = 0;         // the time the certificate was judged at (EffectiveTime)
    Manifest manifest{};          // as parsed, once the signature held and the text parsed
    std::string why;              // the parser's reason for CertificateMalformed or ManifestMalformed

    bool Accepted() const { return rule == TrustRule::Accepted; }
    // The signature held (the manifest's text is the signer's), whatever the manifest then says.
    bool SignatureHeld() const;
    // The manifest parsed: Accepted or WrongVersion.
    bool ManifestRead() const { return rule == TrustRule::Accepted || rule == TrustRule::WrongVersion; }
};

// How many distinct roots (0 to rootCount - 1; SameKey counts a root listed twice once) made one of
// the signatures over body. A checker's Failed counts as no signature.
std::size_t CountRootSignatures(std::string_view body, const std::vector<std::vector<uint8_t>>& signatures,
                                std::size_t rootCount, SignatureChecker& checker);

// Judges the head files of an upgrade folder under a policy, for the upgrade version the update
// server announced (or the maker named). The signature is checked before the manifest is parsed:
// until it holds, the manifest is text from anybody on the network. Each root counts once over a
// certificate, however many of its signatures it made; a checker's Failed counts as no signature
// there, but stops the check of the manifest's own signature. A root listed twice (SameKey) counts
// once.
TrustVerdict JudgeSignedFiles(const SignedFiles& files, const TrustPolicy& policy, uint32_t expectedVersion,
                              SignatureChecker& checker);

}  // namespace mivora
