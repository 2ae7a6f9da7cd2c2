#include "tools/release/release_folder.h"

#include "tools/release/file_io.h"
#include "wire/manifest.h"
#include "wire/trust.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

namespace mivora {
namespace {

bool IsPackageFile(const std::string& name) {
    return name == kManifestFileName || name == kSignatureFileName || name == kCertificateFileName;
}

// What keeps an entry of the folder, other than the manifest and its signature, from being a file
// of the package; empty when nothing does. A symbolic link counts against it too: what the FTP
// server would serve for one depends on its settings, and the tool never reads through one. The
// name and size rules are the manifest's own, asked per file so that every faulty file gets its line
// and a file too big for the launcher is refused before anybody waits for it to be hashed.
std::string EntryProblem(const Folder::Entry& entry) {
    if (Folder::IsTemporaryName(entry.name)) {
        return "file " + QuotedName(entry.name) + " is left over from an interrupted sign; delete it";
    }
    if (S_ISDIR(entry.mode)) {
        return QuotedName(entry.name) + " is a subdirectory; the launcher downloads a flat folder";
    }
    if (!S_ISREG(entry.mode)) {
        return QuotedName(entry.name) + " is not a regular file (" + DescribeFileType(entry.mode) + ")";
    }
    std::string why;
    if (!IsPlainFileName(entry.name, &why)) return "file " + QuotedName(entry.name) + ": " + why;
    if (entry.size > kMaxManifestFileSize) {
        return "file " + QuotedName(entry.name) + ": size " + std::to_string(entry.size) +
               " is 4 GiB or more (the launcher counts a file's bytes in 32 bits)";
    }
    return {};
}

// The roots as the trust procedure numbers them (0 to n - 1), then the certificate's release key.
class OpenSslChecker final : public SignatureChecker {
public:
    explicit OpenSslChecker(const std::vector<EVP_PKEY*>& roots) : m_roots(roots) {}

    SignatureResult Verify(TrustKey key, std::string_view message, std::string_view signature) override {
        EVP_PKEY* publicKey = key < m_roots.size() ? m_roots[key] : m_releaseKey.get();
        if (VerifySha256(publicKey, message, signature, &m_error)) return SignatureResult::Valid;
        return m_error.empty() ? SignatureResult::Invalid : SignatureResult::Failed;
    }
    bool ImportReleaseKey(const std::vector<uint8_t>& der, TrustKey& key) override {
        if (!PublicKeyFromDer(der, "the certificate's release key", m_releaseKey, &m_error)) return false;
        key = m_roots.size();
        return true;
    }
    bool SameKey(TrustKey a, TrustKey b) override {
        if (a == b) return true;
        return a < m_roots.size() && b < m_roots.size() && EVP_PKEY_eq(m_roots[a], m_roots[b]) == 1;
    }
    // Why the last Verify failed or the release key was refused.
    const std::string& LastError() const { return m_error; }

private:
    const std::vector<EVP_PKEY*>& m_roots;
    EvpPkeyPtr m_releaseKey;
    std::string m_error;
};

const Folder::Entry* FindOnDisk(const std::vector<Folder::Entry>& entries, std::string_view name) {
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const Folder::Entry& entry) { return entry.name == name; });
    return found == entries.end() ? nullptr : &*found;
}

}  // namespace

std::vector<std::string> SignFolder(const Folder& folder, EVP_PKEY* privateKey, uint32_t version,
                                    const std::string* certificateText, std::size_t& fileCount) {
    std::vector<Folder::Entry> entries;
    std::string error;
    if (!folder.List(entries, &error)) return {error};

    std::vector<std::string> problems;
    Manifest manifest{version, {}};
    for (const Folder::Entry& entry : entries) {
        if (IsPackageFile(entry.name)) {
            // Replacing it would be harmless (a rename never writes through a link), but whoever put a
            // link or pipe there meant something else by it: say so rather than silently undo it.
            if (!S_ISREG(entry.mode)) {
                problems.push_back(folder.PathOf(entry.name) + " is not a regular file (" +
                                   DescribeFileType(entry.mode) + "); remove it, sign writes a new one");
            } else if (entry.name == kCertificateFileName && !certificateText) {
                problems.push_back(folder.PathOf(entry.name) +
                                   " is in the folder: sign with its release key and --certificate, or remove it "
                                   "to sign with a root key");
            }
            continue;
        }
        if (std::string problem = EntryProblem(entry); !problem.empty()) {
            problems.push_back(std::move(problem));
            continue;
        }
        manifest.files.push_back({entry.name, entry.size, {}});
    }
    const bool hasUpgrader = std::any_of(entries.begin(), entries.end(), [](const Folder::Entry& entry) {
        return SameFileName(entry.name, kUpgraderFileName);
    });
    if (!hasUpgrader) problems.push_back("the folder has no " + std::string(kUpgraderFileName));
    if (!problems.empty()) return problems;
    // What is left of the launcher's rules concerns files together (names that differ only in letter
    // case, the manifest's own names in other case); the parse of the finished text below would find
    // the same faults, but only after every file was hashed.
    std::string why;
    if (!ValidateManifest(manifest, &why)) return {why};

    for (ManifestEntry& file : manifest.files) {
        UniqueFd fd;
        if (!folder.OpenRegularFile(file.name, fd, &error) ||
            !Sha256OfFile(fd.get(), folder.PathOf(file.name), file.sha256, file.size, &error)) {
            return {error};
        }
    }

    const std::string text = FormatManifest(manifest);
    Manifest reread{};
    if (!ParseManifest(text, reread, &why)) return {why};
    std::vector<uint8_t> signature;
    if (!SignSha256(privateKey, text, signature, &error)) return {error};
    const std::string signatureBytes(signature.begin(), signature.end());
    std::vector<std::pair<std::string, std::string>> files = {{std::string(kManifestFileName), text},
                                                              {std::string(kSignatureFileName), signatureBytes}};
    if (certificateText) files.emplace_back(std::string(kCertificateFileName), *certificateText);
    if (!folder.ReplaceFiles(files, 0644, &error)) return {error};
    fileCount = manifest.files.size();
    return {};
}

std::vector<std::string> VerifyFolder(const Folder& folder, const CertificateTrust& trust, uint32_t version,
                                      std::size_t& fileCount, std::string& signedBy) {
    std::vector<Folder::Entry> entries;
    std::string error;
    if (!folder.List(entries, &error)) return {error};

    // Every entry's own faults come first: they stand whatever the manifest says.
    std::vector<std::string> problems;
    std::vector<const Folder::Entry*> packageFiles;  // entries fit to be compared with the manifest
    for (const Folder::Entry& entry : entries) {
        if (IsPackageFile(entry.name)) continue;
        if (std::string problem = EntryProblem(entry); !problem.empty()) {
            problems.push_back(std::move(problem));
        } else {
            packageFiles.push_back(&entry);
        }
    }
    auto stop = [&](std::string problem) {
        problems.push_back(std::move(problem));
        return problems;
    };

    const std::string manifestName(kManifestFileName);
    const std::string signatureName(kSignatureFileName);
    for (const std::string& name : {manifestName, signatureName}) {
        const Folder::Entry* entry = FindOnDisk(entries, name);
        if (!entry) return stop(folder.PathOf(name) + " is missing (the folder is not signed)");
        if (!S_ISREG(entry->mode)) {
            return stop(folder.PathOf(name) + " is not a regular file (" + DescribeFileType(entry->mode) + ")");
        }
    }
    const std::string manifestPath = folder.PathOf(manifestName);
    const std::string signaturePath = folder.PathOf(signatureName);
    std::string text;
    std::string signatureBytes;
    if (!folder.ReadWholeFile(manifestName, kMaxManifestBytes, text, &error) ||
        !folder.ReadWholeFile(signatureName, kSignatureBytes, signatureBytes, &error)) {
        return stop(error);
    }
    // Read now, judged in its turn: a faulty signature is still reported before a faulty certificate.
    const std::string certificateName(kCertificateFileName);
    const std::string certificatePath = folder.PathOf(certificateName);
    SignedFiles files{text, signatureBytes, CertificatePresence::Absent, {}};
    std::string certificateText;
    std::string certificateError;
    if (const Folder::Entry* certificateEntry = FindOnDisk(entries, certificateName)) {
        bool read = false;
        if (!S_ISREG(certificateEntry->mode)) {
            certificateError =
                certificatePath + " is not a regular file (" + DescribeFileType(certificateEntry->mode) + ")";
        } else {
            read = folder.ReadWholeFile(certificateName, kMaxCertificateBytes, certificateText, &certificateError);
        }
        files.certificatePresence = read ? CertificatePresence::Read : CertificatePresence::Unreadable;
        files.certificate = certificateText;
    }

    OpenSslChecker checker(trust.roots);
    const TrustPolicy policy{trust.roots.size(), trust.threshold, trust.product, trust.at, trust.floor};
    const TrustVerdict verdict = JudgeSignedFiles(files, policy, version, checker);
    if (verdict.SignatureHeld()) {
        signedBy =
            verdict.certified ? "release key certificate " + SummariseCertificate(verdict.certificate) : "a root key";
    }
    if (verdict.ManifestRead()) fileCount = verdict.manifest.files.size();
    switch (verdict.rule) {
        case TrustRule::Accepted: break;
        case TrustRule::SignatureSize:
            return stop(signaturePath + " is " + std::to_string(signatureBytes.size()) +
                        " bytes; an RSA-3072 signature has " + std::to_string(kSignatureBytes));
        case TrustRule::CertificateUnreadable: return stop(certificateError);
        case TrustRule::CertificateMalformed: return stop(certificatePath + " is malformed: " + verdict.why);
        case TrustRule::FloorUnreadable:
            return stop(certificatePath +
                        ": the installation's highest serial cannot be read, so no certificate is "
                        "taken (a folder the root signed itself still is)");
        case TrustRule::TooFewRootSignatures:
        case TrustRule::WrongProduct:
        case TrustRule::SerialRevoked:
        case TrustRule::NotYetValid:
        case TrustRule::Expired: return stop(certificatePath + ": " + CertificateProblem(verdict, trust));
        case TrustRule::ReleaseKeyUnusable: return stop(certificatePath + ": " + checker.LastError());
        case TrustRule::CheckFailed: return stop(checker.LastError());
        case TrustRule::RootSignatureForbidden:
            return stop("the folder has no " + certificateName + ", and a launcher that needs " +
                        std::to_string(trust.threshold) + " root signatures accepts no package signed by one root");
        case TrustRule::NotSigned:
            if (files.certificatePresence == CertificatePresence::Absent) {
                return stop("signature check failed: " + manifestPath +
                            " was not signed with this key, or was changed after signing");
            }
            return stop("signature check failed: " + manifestPath +
                        " was not signed with the certificate's release key, or was changed after signing");
        case TrustRule::ManifestMalformed: return stop(manifestPath + " is malformed: " + verdict.why);
        case TrustRule::WrongVersion: {
            const uint32_t signedVersion = verdict.manifest.version;
            std::string problem =
                "the manifest is for version " + std::to_string(signedVersion) + ", not " + std::to_string(version);
            if (signedVersion < version) problem += " (an older package replayed?)";
            return stop(problem);
        }
    }
    const Manifest& manifest = verdict.manifest;

    for (const Folder::Entry* entry : packageFiles) {
        const bool listed = std::any_of(manifest.files.begin(), manifest.files.end(),
                                        [&](const ManifestEntry& file) { return file.name == entry->name; });
        if (!listed) problems.push_back("file " + QuotedName(entry->name) + " is not listed in the manifest");
    }
    for (const ManifestEntry& file : manifest.files) {
        const Folder::Entry* onDisk = FindOnDisk(entries, file.name);
        if (!onDisk) {
            problems.push_back("file " + QuotedName(file.name) + " is missing");
            continue;
        }
        if (!EntryProblem(*onDisk).empty()) continue;  // reported above
        std::array<uint8_t, 32> digest{};
        uint64_t size = 0;
        UniqueFd fd;
        if (!folder.OpenRegularFile(file.name, fd, &error) ||
            !Sha256OfFile(fd.get(), folder.PathOf(file.name), digest, size, &error)) {
            problems.push_back(error);
        } else if (size != file.size) {
            problems.push_back("file " + QuotedName(file.name) + " is " + std::to_string(size) +
                               " bytes; the manifest says " + std::to_string(file.size));
        } else if (digest != file.sha256) {
            problems.push_back("file " + QuotedName(file.name) + " does not match its SHA-256 in the manifest");
        }
    }
    return problems;
}

}  // namespace mivora
