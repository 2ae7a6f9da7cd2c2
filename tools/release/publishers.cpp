/*
 * Turns RSA certificates into SHA-256 pins of their public keys, signs a rule that carries such
 * pins, and checks the files of a release folder against them. ReadFolderPublishers loads the
 * folder's own publishers file into a PublisherRules, and has to run before CheckPublishers if
 * that file is to count. CheckPublishers then chooses one set of pins and has
 * CheckFolderPublishers walk the folder. The loading and signing functions report failure as false
 * with an optional error text, the folder functions as a list of problems that is empty when there
 * is nothing to report.
 */
#include "tools/release/publishers.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mivora {
namespace {

// At 262144 bytes the limit also keeps the text size well within the int that BIO_new_mem_buf
// takes.
constexpr std::size_t kMaxCertificateFileBytes = 256 * 1024;

// Empties OpenSSL's per-thread error queue, so that a later call does not pick up a stale entry.
// The queue is cleared even when error is null.
void SetError(std::string* error, std::string message) {
    ERR_clear_error();
    if (error) *error = std::move(message);
}

// A file of the folder read where it lies, by pread on the one descriptor.
class FdSource final : public ImageSource {
public:
    FdSource(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    uint64_t Size() override { return m_size; }
    // Succeeds only when all count bytes arrive. If 100 are wanted and pread gives 60, the next
    // round asks for 40 at offset + 60. End of file before that is a failure, and out may then be
    // partly written.
    bool Read(uint64_t offset, std::size_t count, char* out) override {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t got = ::pread(m_fd, out + done, count - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int m_fd;
    uint64_t m_size;
};

}  // namespace

// Appends to pins without clearing it, and pins added before a failing certificate stay there, so
// use the result only on true.
bool LoadPublisherPins(const std::string& path, std::vector<PublisherPin>& pins, std::string* error) {
    std::string text;
    if (!ReadWholeFile(path, kMaxCertificateFileBytes, text, error)) return false;
    // The BIO reads text in place without copying it, so text must stay unchanged and outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    std::size_t count = 0;
    for (;;) {
        std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                                X509_free);
        if (!certificate) break;
        ++count;
        // The key still belongs to the certificate and must not be freed here.
        EVP_PKEY* key = X509_get0_pubkey(certificate.get());
        if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
            SetError(error, path + ": certificate " + std::to_string(count) +
                                " is not over an RSA key; only RSA with PKCS#1 v1.5 (what Windows XP verifies) "
                                "is pinned");
            return false;
        }
        std::vector<uint8_t> der;
        if (!PublicKeyDer(key, der, error)) return false;
        PublisherPin pin{};
        unsigned int size = 0;
        if (EVP_Digest(der.data(), der.size(), pin.data(), &size, EVP_sha256(), nullptr) != 1) {
            SetError(error, path + ": cannot hash the certificate's key");
            return false;
        }
        pins.push_back(pin);
    }
    // Running out of PEM blocks ends the loop and leaves an error in OpenSSL's queue, which is no
    // failure here.
    ERR_clear_error();
    if (count == 0) {
        SetError(error, path + " holds no PEM certificate");
        return false;
    }
    return true;
}

// Replaces the rule's signatures with one per root, in the order of rootKeys. The body is built
// once, so every root signs the same bytes. On failure the signatures made so far remain in the
// rule.
bool SignPublisherRule(const std::vector<EVP_PKEY*>& rootKeys, PublisherRule& rule, std::string* error) {
    rule.signatures.clear();
    const std::string body = PublisherRuleSignedBytes(rule);
    for (EVP_PKEY* root : rootKeys) {
        std::vector<uint8_t> signature;
        if (!SignSha256(root, body, signature, error)) return false;
        rule.signatures.push_back(std::move(signature));
    }
    return true;
}

std::string DescribePublisherRule(const PublisherRule& rule) {
    std::string text = "publishers file (" + std::string(kPublishersFileName) + ")\n";
    text += "  product:      " + rule.product + "\n";
    text += "  serial:       " + std::to_string(rule.serial) + "\n";
    for (const PublisherPin& pin : rule.pins) text += "  publisher:    " + PinHex(pin) + "\n";
    text += "  signatures:   " + std::to_string(rule.signatures.size()) + " root signature" +
            (rule.signatures.size() == 1 ? "" : "s") + "\n";
    return text;
}

// Counts in checked only the accepted files; those that are not executables are neither counted
// nor reported. A file that fails adds a problem and the walk goes on, while a failed listing ends
// it at once.
std::vector<std::string> CheckFolderPublishers(const Folder& folder, const std::vector<PublisherPin>& pins,
                                               std::size_t& checked) {
    checked = 0;
    std::vector<Folder::Entry> entries;
    std::string error;
    if (!folder.List(entries, &error)) return {error};
    std::vector<std::string> problems;
    OpenSslAuthenticode backEnd;
    for (const Folder::Entry& entry : entries) {
        // What is no regular file is the folder checks' to report; the head files are text.
        if (!S_ISREG(entry.mode) || Folder::IsTemporaryName(entry.name)) continue;
        UniqueFd fd;
        if (!folder.OpenRegularFile(entry.name, fd, &error)) {
            problems.push_back(error);
            continue;
        }
        struct stat status {};
        // Asking the open descriptor, not the path, ties the size to the very file that is read.
        if (::fstat(fd.get(), &status) != 0) {
            problems.push_back(folder.PathOf(entry.name) + ": " + std::strerror(errno));
            continue;
        }
        FdSource source(fd.get(), static_cast<uint64_t>(status.st_size));
        const PublisherVerdict verdict = CheckPublisher(source, pins, backEnd);
        if (verdict.check == PublisherCheck::NotExecutable) continue;
        if (verdict.check == PublisherCheck::Accepted) {
            ++checked;
            continue;
        }
        // The description is expected to open with the name and two more characters, which are cut
        // off in favour of the quoted name: for "a.exe" that is 5 + 2 = 7.
        problems.push_back("file " + QuotedName(entry.name) + ": " +
                           DescribePublisherVerdict(entry.name, verdict, pins).substr(entry.name.size() + 2));
    }
    return problems;
}

// A folder without the file is no problem and leaves rules untouched. With trust the rule must be
// accepted against its roots, threshold and product; without it the text is only parsed and no
// signature is checked.
std::vector<std::string> ReadFolderPublishers(const Folder& folder, const CertificateTrust* trust,
                                              PublisherRules& rules) {
    const std::string name(kPublishersFileName);
    std::vector<Folder::Entry> entries;
    std::string error;
    if (!folder.List(entries, &error)) return {error};
    const bool present =
        std::any_of(entries.begin(), entries.end(), [&](const Folder::Entry& entry) { return entry.name == name; });
    if (!present) return {};
    std::string text;
    if (!folder.ReadWholeFile(name, kMaxPublishersBytes, text, &error)) return {error};
    if (trust) {
        OpenSslChecker checker(trust->roots);
        const PublisherRuleVerdict verdict = JudgePublisherRule(PublishersPresence::Read, text, {}, trust->roots.size(),
                                                                trust->threshold, trust->product, 0, checker);
        if (verdict.check != PublisherRuleCheck::Accepted) return {folder.PathOf(name) + ": " + verdict.why};
        rules.folderRule = verdict.rule;
    } else {
        std::string why;
        if (!ParsePublisherRule(text, rules.folderRule, &why)) return {folder.PathOf(name) + " is malformed: " + why};
    }
    // Set only after the rule was accepted or parsed, since CheckPublishers takes its pins from
    // folderRule on the strength of this flag.
    rules.folderHasFile = true;
    return {};
}

// The folder's file replaces the pins from the options; the two are not merged. Without pins no
// file is opened and the summary stays empty. Otherwise the summary is filled even when problems
// are returned, so it is no sign of success by itself.
std::vector<std::string> CheckPublishers(const Folder& folder, const PublisherRules& rules, std::string& summary) {
    summary.clear();
    const std::vector<PublisherPin>& pins = rules.folderHasFile ? rules.folderRule.pins : rules.fromOptions;
    if (pins.empty()) return {};
    std::size_t checked = 0;
    std::vector<std::string> problems = CheckFolderPublishers(folder, pins, checked);
    summary = std::to_string(checked) + " executable" + (checked == 1 ? "" : "s") + " signed by a publisher named in " +
              (rules.folderHasFile
                   ? std::string(kPublishersFileName) + " (serial " + std::to_string(rules.folderRule.serial) + ")"
                   : std::string("--publisher"));
    return problems;
}

}  // namespace mivora
