// mivora-release: the maker's tool for signed upgrade packages and the keys that sign them.
//
//   mivora-release keygen DIR
//   mivora-release certify --root ROOT_PRIVATE.pem [--root ...] --release-key RELEASE_PUBLIC.pem
//                          --serial N --not-before TIME --not-after TIME [--product NAME] --out FILE
//   mivora-release publishers --root ROOT_PRIVATE.pem [--root ...] --publisher CERT.pem [--publisher ...]
//                             --serial N [--product NAME] --out FILE
//   mivora-release sign --key PRIVATE.pem [--certificate FILE [--product NAME]] [--previous DIR ...]
//                       [--publisher CERT.pem ...] --version N FOLDER
//   mivora-release verify --key ROOT_PUBLIC.pem [--key ...] [--threshold K] [--product NAME]
//                         [--at TIME] [--min-serial N] [--min-not-before TIME] [--previous DIR ...]
//                         [--publisher CERT.pem ...] --version N FOLDER
//   mivora-release COMMAND --help
//   mivora-release show FILE
//
// Exit status: 0 done, 1 the work failed (each reason on its own line on stderr), 2 bad usage.
#include "tools/release/certificates.h"
#include "tools/release/file_io.h"
#include "tools/release/publishers.h"
#include "tools/release/release_folder.h"
#include "tools/release/rsa_keys.h"
#include "wire/certificate.h"
#include "wire/manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// A launcher takes serials up to 4294967295, but a key certified at the top could never be revoked
// (revoking means certifying a higher serial): the upper half is left for that.
constexpr uint64_t kMaxCertifiedSerial = 0x7FFFFFFFu;

// Each of these command texts must begin with exactly "usage: ", because kUsage cuts that many
// characters off all but the first.
constexpr const char* kKeygenUsage = "usage: mivora-release keygen DIR\n";
constexpr const char* kCertifyUsage =
    "usage: mivora-release certify --root ROOT_PRIVATE.pem [--root ...] --release-key RELEASE_PUBLIC.pem\n"
    "                              --serial N --not-before TIME --not-after TIME [--product NAME] --out FILE\n";
constexpr const char* kPublishersUsage =
    "usage: mivora-release publishers --root ROOT_PRIVATE.pem [--root ...] --publisher CERT.pem [--publisher ...]\n"
    "                                 --serial N [--product NAME] --out FILE\n";
constexpr const char* kSignUsage =
    "usage: mivora-release sign --key PRIVATE.pem [--certificate FILE [--product NAME]] [--previous DIR ...]\n"
    "                           [--publisher CERT.pem ...] --version N FOLDER\n";
constexpr const char* kVerifyUsage =
    "usage: mivora-release verify --key ROOT_PUBLIC.pem [--key ...] [--threshold K] [--product NAME]\n"
    "                             [--at TIME] [--min-serial N] [--min-not-before TIME] [--previous DIR ...]\n"
    "                             [--publisher CERT.pem ...] --version N FOLDER\n";
constexpr const char* kShowUsage = "usage: mivora-release show FILE\n";
constexpr const char* kTimeNote = "TIME is UTC as YYYY-MM-DDTHH:MM:SSZ.\n";

// Each command's own lines, for its --help.
const std::map<std::string, std::string> kCommandHelp = {
    {"keygen", std::string(kKeygenUsage) +
                   "Writes DIR/private.pem (keep it offline) and DIR/public.pem, making DIR when it is missing.\n"},
    {"certify", std::string(kCertifyUsage) + kTimeNote +
                    "Every --root signs a certificate that lets the release key sign upgrades of the product\n"
                    "(MIVORA unless --product) from serial N on, within the window. N goes from 1 to 2147483647.\n"},
    {"publishers",
     std::string(kPublishersUsage) +
         "Every --root signs Upgrade.publishers: the pins (SHA-256 of the public key) of the code-signing\n"
         "certificates given, under serial N (1 to 4294967295). Put it in every upgrade folder: sign and\n"
         "verify then refuse a folder with an executable image that no publisher it names signed as it is\n"
         "(Authenticode). Only RSA keys are pinned.\n"},
    {"sign", std::string(kSignUsage) +
                 "Signs FOLDER as upgrade version N: with a root key, or with a release key and its certificate\n"
                 "(which must name the product, MIVORA unless --product, and be valid now).\n"
                 "Each --previous DIR is a released folder installations may still hold: a file that differs from\n"
                 "its namesake there gets a delta from it (Debian's bsdiff), kept when at most half the file,\n"
                 "listed in Upgrade.deltas and signed with the same key.\n"
                 "Every executable image (by its content) must carry an Authenticode signature of exactly its bytes\n"
                 "by a publisher that the folder's Upgrade.publishers names, or else, without one, that a --publisher\n"
                 "certificate names.\n"},
    {"verify", std::string(kVerifyUsage) + kTimeNote +
                   "Checks FOLDER as a launcher built with these roots would. --min-serial and --min-not-before are\n"
                   "an installation's CERT_SERIAL and CERT_NOT_BEFORE. Each --previous DIR is a released folder:\n"
                   "every delta whose base it holds is applied to it and must make the manifest's file.\n"
                   "The folder's Upgrade.publishers must be signed as a certificate is; every executable image must\n"
                   "be signed by a publisher it names (without one, by a --publisher certificate's key).\n"},
    {"show", std::string(kShowUsage) + "Describes a release key certificate or a publishers file.\n"},
};

// The overview lists every command under one "usage: ", the others indented as far.
constexpr std::size_t kUsageWord = sizeof("usage: ") - 1;
// Must stay above kUsage: objects of one source file are initialised in the order they are
// defined, and kUsage reads this one.
const std::string kIndent(kUsageWord, ' ');
// Adding kUsageWord to a text moves the pointer 7 characters on, past "usage: ", and kIndent puts
// 7 spaces in its place. The continuation lines inside the texts carry their own spaces and stay
// aligned.
const std::string kUsage = std::string(kKeygenUsage) + kIndent + (kCertifyUsage + kUsageWord) + kIndent +
                           (kPublishersUsage + kUsageWord) + kIndent + (kSignUsage + kUsageWord) + kIndent +
                           (kVerifyUsage + kUsageWord) + kIndent + (kShowUsage + kUsageWord) + kTimeNote +
                           "mivora-release COMMAND --help tells more of one command.\n";

// Returns the exit status so that a caller can print and leave in one statement. Sign and Verify
// also call it in a loop and ignore the result, to give each reason its own line.
int Failed(const std::string& message) {
    std::cerr << "mivora-release: " << message << '\n';
    return kExitFailed;
}

// For mistakes in the command line itself. The usage goes to stderr, so stdout stays empty when
// nothing was done.
int BadUsage(const std::string& message) {
    std::cerr << "mivora-release: " << message << '\n' << kUsage;
    return kExitUsage;
}

// A command line of options with values ("--name value") and positional arguments. Options named in
// `repeatable` may come more than once; any other option at most once; unknown options are refused.
// A word starting with '-' is never a file or folder name: a mistyped option must not become a
// folder of keys, or a file written or read under an option's name.
struct CommandLine {
    // An option gets an entry only together with a value, so a name found here has at least one.
    std::map<std::string, std::vector<std::string>> options;
    std::vector<std::string> positional;

    bool Has(const std::string& name) const { return options.count(name) != 0; }
    // Throws when the option is absent, so the caller must have checked Has, or a list of needed
    // options, beforehand. For a repeatable option it gives just the first value.
    const std::string& One(const std::string& name) const { return options.at(name).front(); }
};

// The options whose value names a file.
const std::vector<std::string> kFileOptions = {"--root",        "--release-key", "--out",      "--key",
                                               "--certificate", "--previous",    "--publisher"};

bool Named(const std::vector<std::string>& names, const std::string& arg) {
    for (const std::string& name : names) {
        if (name == arg) return true;
    }
    return false;
}

// A lone "-" counts as an option too, so it cannot stand for standard input; an empty word does
// not count.
bool LooksLikeOption(const std::string& word) { return !word.empty() && word[0] == '-'; }

std::string ParseCommandLine(const std::vector<std::string>& args, const std::vector<std::string>& single,
                             const std::vector<std::string>& repeatable, CommandLine& out) {
    // Gives an empty string on success and otherwise the problem in words, in which case out may
    // be half filled. For sign, "--version 7 dir" puts "7" under --version and "dir" among the
    // positional words.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (LooksLikeOption(arg)) {
            if (!Named(single, arg) && !Named(repeatable, arg)) return "unknown option " + arg;
            if (Named(single, arg) && out.Has(arg)) return arg + " given twice";
            if (i + 1 == args.size()) return arg + " needs a value";
            // Steps past the value, so the loop does not see it again as a positional word.
            const std::string& value = args[++i];
            // A known option in the value's place means the value was forgotten: in "--key
            // --version 3", --key must not swallow "--version" and leave "3" to pass for the
            // folder.
            if (Named(single, value) || Named(repeatable, value) || value == "--help") return arg + " needs a value";
            // Only options that name files refuse every leading dash. Elsewhere a value such as
            // "-5" is let through and refused by that option's own parser, which can say what it
            // expects.
            if (Named(kFileOptions, arg) && LooksLikeOption(value)) {
                std::string problem = arg;
                problem += " needs a file name, not \"" + value + "\" (write ./";
                problem += value + " for a file so named)";
                return problem;
            }
            out.options[arg].push_back(value);
        } else {
            out.positional.push_back(arg);
        }
    }
    return {};
}

// A whole number from min to max; at most ten digits keeps stoull far from overflow.
bool ParseNumber(const std::string& text, uint64_t min, uint64_t max, uint64_t& value) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // Written before the range check, so value may be out of range when this returns false.
    value = std::stoull(text);
    return value >= min && value <= max;
}

// Uses the problem text instead of printing, so that its caller can report it together with the
// usage.
bool ParseVersion(const CommandLine& line, uint32_t& version, std::string& problem) {
    if (!line.Has("--version")) {
        problem = "--version is missing";
        return false;
    }
    uint64_t value = 0;
    const std::string& digits = line.One("--version");
    // Five digits are enough for 65535. The length test also refuses zero-padded numbers such as
    // "000007", although their value would fit.
    if (digits.size() > 5 || !ParseNumber(digits, 0, mivora::kMaxManifestVersion, value)) {
        problem = "--version must be a whole number from 0 to 65535, not \"" + digits + "\"";
        return false;
    }
    version = static_cast<uint32_t>(value);
    return true;
}

// The option must be present, since One throws otherwise: certify makes sure through its list of
// needed options, verify asks Has first.
bool ParseTimeOption(const CommandLine& line, const std::string& name, int64_t& seconds, std::string& problem) {
    if (!mivora::ParseUtcTime(line.One(name), seconds)) {
        problem = name + " must be a UTC time as YYYY-MM-DDTHH:MM:SSZ, not \"" + line.One(name) + "\"";
        return false;
    }
    return true;
}

// In seconds since 1970, the scale on which certificate windows are compared.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Makes the folder if needed and writes the pair into it. Only the last part of the path is
// created, so a missing parent is an error, and a folder that already exists keeps its mode.
int Keygen(const std::vector<std::string>& args) {
    if (args.size() != 1) return BadUsage("keygen takes exactly one folder");
    const std::string& dir = args[0];
    if (LooksLikeOption(dir)) {
        return BadUsage("keygen takes a folder, not \"" + dir + "\" (write ./" + dir + " for a folder so named)");
    }
    if (!mivora::PathExists(dir)) {
        // The private key is born here, so nobody else may look into a folder made for it.
        if (::mkdir(dir.c_str(), 0700) != 0) return Failed("cannot create folder " + dir + ": " + std::strerror(errno));
    } else if (!mivora::IsDirectory(dir)) {
        return Failed(dir + " is not a folder");
    }
    const std::string privatePath = mivora::JoinPath(dir, "private.pem");
    const std::string publicPath = mivora::JoinPath(dir, "public.pem");
    std::string error;
    if (!mivora::GenerateKeyPair(privatePath, publicPath, &error)) return Failed(error);
    std::cout << "wrote " << privatePath << " (keep it offline) and " << publicPath
              << " (for a root: build the launcher with -DMIVORA_PUBLIC_KEY=" << publicPath
              << "; for a release key: certify it with mivora-release certify)\n";
    return 0;
}

// What certify and publishers check first: nothing positional (they write only --out), every option
// they need, and the product (MIVORA unless --product). Empty when all is there.
std::string CheckRootSignedCommand(const CommandLine& line, const std::string& command,
                                   std::initializer_list<const char*> needed, std::string& product) {
    if (!line.positional.empty()) return command + " writes only the file named by --out";
    // Once this loop has passed, the callers may use One and options.at on these names without
    // checking again.
    for (const char* option : needed) {
        if (!line.Has(option)) return std::string(option) + " is missing";
    }
    product = line.Has("--product") ? line.One("--product") : "MIVORA";
    // Also covers an empty --product, which has fewer characters than the one required.
    if (!mivora::IsProductName(product)) return "--product must be 1 to 32 letters, digits, '.', '_' or '-'";
    return {};
}

// The private root keys --root names, each once, in order.
struct RootKeys {
    // The three lists run in parallel: index i is the same root in each, and the same place among
    // the --root options. pointers only borrows from keys, so it is good for as long as this
    // struct lives.
    std::vector<mivora::EvpPkeyPtr> keys;
    std::vector<EVP_PKEY*> pointers;
    std::vector<std::vector<uint8_t>> ders;  // their public halves
};

// error must not be null here, because the duplicate check writes to it directly.
bool LoadRootKeys(const CommandLine& line, RootKeys& roots, std::string* error) {
    for (const std::string& path : line.options.at("--root")) {
        mivora::EvpPkeyPtr root;
        std::vector<uint8_t> der;
        if (!mivora::LoadPrivateKey(path, root, error) || !mivora::PublicKeyDer(root.get(), der, error)) return false;
        // Compares the public keys rather than the paths, so one key under two file names is
        // caught as well.
        if (std::find(roots.ders.begin(), roots.ders.end(), der) != roots.ders.end()) {
            *error = path + " is given twice as --root (each root signs once)";
            return false;
        }
        roots.ders.push_back(std::move(der));
        // Taken before the move on the next line, which leaves root empty.
        roots.pointers.push_back(root.get());
        roots.keys.push_back(std::move(root));
    }
    return true;
}

// Checks run from cheap to costly: first the command line, then whether the output is free, and
// only then are the key files read. Nothing is written until the signed certificate has been
// parsed back.
int Certify(const std::vector<std::string>& args) {
    CommandLine line;
    std::string problem = ParseCommandLine(
        args, {"--release-key", "--serial", "--not-before", "--not-after", "--product", "--out"}, {"--root"}, line);
    if (!problem.empty()) return BadUsage(problem);
    mivora::Certificate certificate;
    problem = CheckRootSignedCommand(line, "certify",
                                     {"--root", "--release-key", "--serial", "--not-before", "--not-after", "--out"},
                                     certificate.product);
    if (!problem.empty()) return BadUsage(problem);
    uint64_t serial = 0;
    // Two limits in two steps, so that each gets its own message. 5000000000 is refused here as no
    // valid serial; 3000000000 passes here and is refused below with the reason for the reserved
    // upper half; 2147483647 is the highest accepted.
    if (!ParseNumber(line.One("--serial"), 1, 0xFFFFFFFFu, serial)) {
        return BadUsage("--serial must be a whole number from 1 to " + std::to_string(kMaxCertifiedSerial) +
                        ", not \"" + line.One("--serial") + "\"");
    }
    if (serial > kMaxCertifiedSerial) {
        return BadUsage("--serial " + line.One("--serial") + " is above " + std::to_string(kMaxCertifiedSerial) +
                        ": the serials above are kept so that this key can always be revoked by certifying another "
                        "with a higher serial");
    }
    certificate.serial = static_cast<uint32_t>(serial);
    // Stops at the first time that does not parse, so problem describes that one.
    if (!ParseTimeOption(line, "--not-before", certificate.notBefore, problem) ||
        !ParseTimeOption(line, "--not-after", certificate.notAfter, problem)) {
        return BadUsage(problem);
    }
    // Equal times are refused as well.
    if (certificate.notAfter <= certificate.notBefore) return Failed("--not-after must come after --not-before");
    if (line.options.at("--root").size() > mivora::kMaxRootSignatures) {
        return BadUsage("at most " + std::to_string(mivora::kMaxRootSignatures) + " --root keys");
    }

    // An early answer that spares loading private keys for nothing. What finally prevents an
    // overwrite is CreateNewFile, which fails if the file has appeared in the meantime.
    if (mivora::PathExists(line.One("--out"))) {
        return Failed(line.One("--out") + " already exists; a certificate is never overwritten");
    }
    std::string error;
    mivora::EvpPkeyPtr releaseKey;
    if (!mivora::LoadPublicKey(line.One("--release-key"), releaseKey, &error) ||
        !mivora::PublicKeyDer(releaseKey.get(), certificate.releaseKey, &error)) {
        return Failed(error);
    }
    RootKeys roots;
    if (!LoadRootKeys(line, roots, &error)) return Failed(error);
    // ders keeps the order of the --root options, so the same index names the file at fault.
    for (std::size_t i = 0; i < roots.ders.size(); ++i) {
        if (roots.ders[i] == certificate.releaseKey) {
            return Failed(line.options.at("--root")[i] +
                          " is the release key itself; a root must stay offline and certify another key");
        }
    }
    // The product, serial, window and release key must all be in place before this, since it is
    // this certificate that the roots sign.
    if (!mivora::SignCertificate(roots.pointers, certificate, &error)) return Failed(error);
    const std::string text = mivora::FormatCertificate(certificate);
    mivora::Certificate reread;
    // Reads the text back with the parser before writing it, so a certificate that the parser
    // would refuse never reaches the disk.
    if (!mivora::ParseCertificate(text, reread, &error)) return Failed("the certificate would not parse: " + error);
    if (!mivora::CreateNewFile(line.One("--out"), text, 0644, &error)) return Failed(error);
    std::cout << "wrote " << line.One("--out") << ": " << mivora::SummariseCertificate(certificate) << ", signed by "
              << roots.pointers.size() << " root key" << (roots.pointers.size() == 1 ? "" : "s") << "\n";
    // Only a note: a window that lies wholly in the past is allowed, and the file has been
    // written.
    if (certificate.notAfter < Now()) std::cout << "note: this certificate has already expired\n";
    return 0;
}

// The pins of every --publisher file, none twice; false with the reason.
bool LoadOptionPins(const CommandLine& line, std::vector<mivora::PublisherPin>& pins, std::string* error) {
    // The option may be absent, and pins is then left as it came.
    if (!line.Has("--publisher")) return true;
    // Gathered apart from pins, so a file that fails to load leaves pins unchanged.
    std::vector<mivora::PublisherPin> all;
    for (const std::string& path : line.options.at("--publisher")) {
        if (!mivora::LoadPublisherPins(path, all, error)) return false;
    }
    for (const mivora::PublisherPin& pin : all) {
        // Keeps the first of equal pins. The same publisher key in two certificate files therefore
        // counts once.
        if (std::find(pins.begin(), pins.end(), pin) == pins.end()) pins.push_back(pin);
    }
    return true;
}

// Follows the same course as Certify, with a list of pins in place of a release key: command line,
// free output, pins, roots, signature, parse back, write.
int Publishers(const std::vector<std::string>& args) {
    CommandLine line;
    std::string problem = ParseCommandLine(args, {"--serial", "--product", "--out"}, {"--root", "--publisher"}, line);
    if (!problem.empty()) return BadUsage(problem);
    mivora::PublisherRule rule;
    problem = CheckRootSignedCommand(line, "publishers", {"--root", "--publisher", "--serial", "--out"}, rule.product);
    if (!problem.empty()) return BadUsage(problem);
    uint64_t serial = 0;
    // The whole 32-bit range is open here; the upper limit certify puts on its serials does not
    // apply to this file.
    if (!ParseNumber(line.One("--serial"), 1, 0xFFFFFFFFu, serial)) {
        return BadUsage("--serial must be a whole number from 1 to 4294967295, not \"" + line.One("--serial") + "\"");
    }
    rule.serial = static_cast<uint32_t>(serial);
    if (line.options.at("--root").size() > mivora::kMaxRootSignatures) {
        return BadUsage("at most " + std::to_string(mivora::kMaxRootSignatures) + " --root keys");
    }
    if (mivora::PathExists(line.One("--out"))) {
        return Failed(line.One("--out") + " already exists; a publishers file is never overwritten");
    }
    std::string error;
    if (!LoadOptionPins(line, rule.pins, &error)) return Failed(error);
    // Counted after duplicates are dropped, so naming the same key several times does not use up
    // the limit.
    if (rule.pins.size() > mivora::kMaxPublisherPins) {
        return Failed("at most " + std::to_string(mivora::kMaxPublisherPins) + " publishers' keys");
    }
    // Makes the order of pins independent of the order of the --publisher options. It has to come
    // before signing, as the rule is signed as it stands.
    std::sort(rule.pins.begin(), rule.pins.end());
    RootKeys roots;
    if (!LoadRootKeys(line, roots, &error)) return Failed(error);
    if (!mivora::SignPublisherRule(roots.pointers, rule, &error)) return Failed(error);
    const std::string text = mivora::FormatPublisherRule(rule);
    mivora::PublisherRule reread;
    // As in certify, what the parser would not accept is never written.
    if (!mivora::ParsePublisherRule(text, reread, &error)) return Failed("the file would not parse: " + error);
    if (!mivora::CreateNewFile(line.One("--out"), text, 0644, &error)) return Failed(error);
    std::cout << "wrote " << line.One("--out") << ": serial " << rule.serial << ", product " << rule.product << ", "
              << rule.pins.size() << " publisher key" << (rule.pins.size() == 1 ? "" : "s") << ", signed by "
              << roots.pointers.size() << " root key" << (roots.pointers.size() == 1 ? "" : "s") << "\n";
    return 0;
}

// Reads and parses a certificate file, with the reason in *error.
bool LoadCertificate(const std::string& path, std::string& text, mivora::Certificate& certificate, std::string* error) {
    // text receives the file as it stands, and Sign passes it on in that form rather than
    // formatting the parsed certificate anew.
    if (!mivora::ReadWholeFile(path, mivora::kMaxCertificateBytes, text, error)) return false;
    std::string why;
    if (!mivora::ParseCertificate(text, certificate, &why)) {
        if (error) *error = path + " is not a release key certificate: " + why;
        return false;
    }
    return true;
}

// What sign and verify both need: --key, --version and one folder. Empty when all is there.
std::string CheckFolderCommand(const CommandLine& line, uint32_t& version) {
    // After an empty result, --key has at least one value, version is set and positional[0]
    // exists; Sign and Verify use all three without further checks.
    if (!line.Has("--key")) return "--key is missing";
    std::string problem;
    if (!ParseVersion(line, version, problem)) return problem;
    if (line.positional.empty()) return "the folder is missing";
    if (line.positional.size() > 1) return "more than one folder given";
    return {};
}

// The folders --previous names, opened; false with the reason.
bool OpenPrevious(const CommandLine& line, std::vector<mivora::Folder>& folders, std::string* error) {
    // No --previous is not an error: folders stays empty and the command runs without earlier
    // releases.
    if (!line.Has("--previous")) return true;
    const std::vector<std::string>& paths = line.options.at("--previous");
    // Sized once before opening, so index i of folders matches index i of the paths.
    folders.resize(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // A single folder that cannot be opened fails the whole command instead of being passed
        // over.
        if (!folders[i].Open(paths[i], error)) return false;
    }
    return true;
}

// The pointers lead into the vector given, which must outlive them and must not be resized while
// they are in use. Both callers keep it in a local for the whole command.
std::vector<const mivora::Folder*> Pointers(const std::vector<mivora::Folder>& folders) {
    std::vector<const mivora::Folder*> pointers;
    pointers.reserve(folders.size());
    for (const mivora::Folder& folder : folders) pointers.push_back(&folder);
    return pointers;
}

// Works through gates that each end the command: the command line, the key and its certificate,
// the folders, the publishers' rule, and last SignFolder. A folder refused at an earlier gate
// never gets to SignFolder.
int Sign(const std::vector<std::string>& args) {
    CommandLine line;
    std::string problem = ParseCommandLine(args, {"--key", "--version", "--certificate", "--product"},
                                           {"--previous", "--publisher"}, line);
    if (!problem.empty()) return BadUsage(problem);
    uint32_t version = 0;
    problem = CheckFolderCommand(line, version);
    if (!problem.empty()) return BadUsage(problem);
    // Checked before any file is read. Without a certificate there is nothing to compare a product
    // with, so the option would have no effect.
    if (line.Has("--product") && !line.Has("--certificate")) {
        return BadUsage("--product goes with --certificate: a root's own signature names no product");
    }
    const std::string product = line.Has("--product") ? line.One("--product") : "MIVORA";
    const std::string& folderPath = line.positional[0];

    std::string error;
    mivora::EvpPkeyPtr key;
    if (!mivora::LoadPrivateKey(line.One("--key"), key, &error)) return Failed(error);
    // Stays empty when a root key signs directly; SignFolder is then given a null pointer.
    std::optional<std::string> certificateText;
    mivora::Certificate certificate;
    if (line.Has("--certificate")) {
        const std::string& path = line.One("--certificate");
        std::string text;
        if (!LoadCertificate(path, text, certificate, &error)) return Failed(error);
        std::vector<uint8_t> der;
        if (!mivora::PublicKeyDer(key.get(), der, &error)) return Failed(error);
        // Compares the public half of --key with the key inside the certificate, so a mix-up of
        // key files is found before anything is signed.
        if (der != certificate.releaseKey) {
            return Failed(line.One("--key") + " is not the release key that " + path + " certifies");
        }
        if (certificate.product != product) {
            return Failed(path + " is for product \"" + certificate.product + "\", not \"" + product +
                          "\": a launcher of " + product + " would refuse the folder");
        }
        const int64_t now = Now();
        // Both ends of the window belong to it: with notBefore 100 and notAfter 200, the times 100
        // and 200 pass while 99 and 201 are refused.
        if (now < certificate.notBefore) {
            return Failed(path + " is not valid before " + mivora::FormatUtcTime(certificate.notBefore));
        }
        if (now > certificate.notAfter) {
            return Failed(path + " expired at " + mivora::FormatUtcTime(certificate.notAfter));
        }
        certificateText = text;
    }
    mivora::Folder folder;
    if (!folder.Open(folderPath, &error)) return Failed(error);
    std::vector<mivora::Folder> previous;
    if (!OpenPrevious(line, previous, &error)) return Failed(error);
    // The executables first: a folder a launcher under the rule would refuse to start is not signed.
    mivora::PublisherRules rules;
    if (!LoadOptionPins(line, rules.fromOptions, &error)) return Failed(error);
    // Signing is given no root public keys, so there is no trust to pass. The product that the
    // publishers file names is therefore compared just below.
    std::vector<std::string> refused = mivora::ReadFolderPublishers(folder, nullptr, rules);
    if (refused.empty() && rules.folderHasFile && rules.folderRule.product != product) {
        refused.push_back(folder.PathOf(std::string(mivora::kPublishersFileName)) + " is for product \"" +
                          rules.folderRule.product + "\", not \"" + product + "\"");
    }
    std::string publishersSummary;
    // Runs only if the rule itself raised no objection, since images cannot be judged by a rule
    // that was refused.
    if (refused.empty()) refused = mivora::CheckPublishers(folder, rules, publishersSummary);
    if (!refused.empty()) {
        // Each reason gets its own line, and the closing message supplies the exit status.
        for (const std::string& each : refused) Failed(each);
        return Failed("cannot sign " + folderPath);
    }
    mivora::SignReport report;
    const std::vector<std::string> problems = mivora::SignFolder(
        folder, key.get(), version, certificateText ? &*certificateText : nullptr, Pointers(previous), report);
    if (!problems.empty()) {
        for (const std::string& each : problems) Failed(each);
        return Failed("cannot sign " + folderPath);
    }
    for (const std::string& note : report.notes) std::cout << note << "\n";
    std::cout << "signed " << folderPath << ": version " << version << ", " << report.fileCount << " files";
    // The number of deltas is printed whenever --previous was given, even when it is 0, so that
    // the maker sees that no delta was kept.
    if (line.Has("--previous")) {
        std::cout << ", " << report.deltaCount << " delta" << (report.deltaCount == 1 ? "" : "s") << " ("
                  << report.deltaBytes << " bytes)";
    }
    if (certificateText) std::cout << ", release key certificate " << mivora::SummariseCertificate(certificate);
    if (!publishersSummary.empty()) std::cout << ", " << publishersSummary;
    std::cout << "\n";
    return 0;
}

// Unlike Sign, this gathers the findings of the folder check and of the publishers check before it
// gives up, so one run can show problems of both kinds.
int Verify(const std::vector<std::string>& args) {
    CommandLine line;
    std::string problem =
        ParseCommandLine(args, {"--version", "--threshold", "--product", "--at", "--min-serial", "--min-not-before"},
                         {"--key", "--previous", "--publisher"}, line);
    if (!problem.empty()) return BadUsage(problem);
    uint32_t version = 0;
    problem = CheckFolderCommand(line, version);
    if (!problem.empty()) return BadUsage(problem);
    const std::string& folderPath = line.positional[0];

    mivora::CertificateTrust trust;
    // At least 1, because CheckFolderCommand has already insisted on --key.
    const std::size_t rootCount = line.options.at("--key").size();
    if (line.Has("--threshold")) {
        uint64_t threshold = 0;
        // With three --key roots, 1 to 3 are accepted and 0 or 4 refused, so the number asked for
        // can always be reached. Without the option, the default in trust stands.
        if (!ParseNumber(line.One("--threshold"), 1, rootCount, threshold)) {
            return BadUsage("--threshold must be a whole number from 1 to the number of --key roots (" +
                            std::to_string(rootCount) + "), not \"" + line.One("--threshold") + "\"");
        }
        trust.threshold = static_cast<std::size_t>(threshold);
    }
    if (line.Has("--product")) trust.product = line.One("--product");
    // The present time is the default, and --at overwrites it to check the folder as of another
    // moment.
    trust.at = Now();
    if (line.Has("--at") && !ParseTimeOption(line, "--at", trust.at, problem)) return BadUsage(problem);
    if (line.Has("--min-serial")) {
        uint64_t serial = 0;
        // Zero is allowed here, though certify issues no serial below 1: it sets a floor that
        // shuts no certificate out.
        if (!ParseNumber(line.One("--min-serial"), 0, 0xFFFFFFFFu, serial)) {
            return BadUsage("--min-serial must be a whole number from 0 to 4294967295, not \"" +
                            line.One("--min-serial") + "\"");
        }
        trust.floor.highestSerial = static_cast<uint32_t>(serial);
    }
    if (line.Has("--min-not-before") &&
        !ParseTimeOption(line, "--min-not-before", trust.floor.newestNotBefore, problem)) {
        return BadUsage(problem);
    }

    std::string error;
    // Owns the keys that trust.roots only points to, so it has to live until the last check that
    // uses trust.
    std::vector<mivora::EvpPkeyPtr> roots;
    std::vector<std::vector<uint8_t>> rootDers;
    for (const std::string& path : line.options.at("--key")) {
        mivora::EvpPkeyPtr root;
        std::vector<uint8_t> der;
        // Loads public keys only: verifying needs no private key.
        if (!mivora::LoadPublicKey(path, root, &error) || !mivora::PublicKeyDer(root.get(), der, &error)) {
            return Failed(error);
        }
        for (const std::vector<uint8_t>& earlier : rootDers) {
            // A launcher built so would count the one key once; the threshold would mean less than it says.
            if (earlier == der) return Failed(path + " is given twice as --key (each root counts once)");
        }
        rootDers.push_back(std::move(der));
        // The raw pointer is taken while root still owns the key, before the move on the next
        // line.
        trust.roots.push_back(root.get());
        roots.push_back(std::move(root));
    }
    mivora::Folder folder;
    if (!folder.Open(folderPath, &error)) return Failed(error);
    std::vector<mivora::Folder> previous;
    if (!OpenPrevious(line, previous, &error)) return Failed(error);
    mivora::VerifyReport report;
    // Problems found here do not end the command; they wait in the list until the publishers have
    // been checked as well.
    std::vector<std::string> problems = mivora::VerifyFolder(folder, trust, version, Pointers(previous), report);
    mivora::PublisherRules rules;
    if (!LoadOptionPins(line, rules.fromOptions, &error)) return Failed(error);
    // Here the trust is passed, so the folder's publishers file is judged with the same roots,
    // threshold and time as the certificate.
    std::vector<std::string> refused = mivora::ReadFolderPublishers(folder, &trust, rules);
    std::string publishersSummary;
    if (refused.empty()) refused = mivora::CheckPublishers(folder, rules, publishersSummary);
    problems.insert(problems.end(), refused.begin(), refused.end());
    if (!problems.empty()) {
        for (const std::string& each : problems) Failed(each);
        return Failed(folderPath + " does not verify");
    }
    std::cout << "verified " << folderPath << ": version " << version << ", " << report.fileCount << " files, ";
    if (report.deltaCount > 0) {
        std::cout << report.deltaCount << " delta" << (report.deltaCount == 1 ? "" : "s");
        // A delta counts as applied only if a --previous folder held its base, so this number can
        // be lower than the number of deltas.
        if (line.Has("--previous")) std::cout << " (" << report.deltasApplied << " applied to a previous folder)";
        std::cout << ", ";
    }
    std::cout << "signed by " << report.signedBy;
    if (!publishersSummary.empty()) std::cout << ", " << publishersSummary;
    std::cout << "\n";
    return 0;
}

int Show(const std::vector<std::string>& args) {
    // A leading dash is refused as everywhere else, so a mistyped option is not taken for a file.
    if (args.size() != 1 || LooksLikeOption(args[0])) return BadUsage("show takes exactly one file");
    std::string text;
    mivora::Certificate certificate;
    std::string error;
    // The certificate size limit applies to both kinds of file, as the kind is known only once the
    // text has been read.
    if (!mivora::ReadWholeFile(args[0], mivora::kMaxCertificateBytes, text, &error)) return Failed(error);
    // The first word decides the kind. Whatever does not begin this way is treated as a
    // certificate, so a foreign file gets the certificate parser's complaint.
    if (text.rfind("mivora-upgrade-publishers ", 0) == 0) {
        mivora::PublisherRule rule;
        if (!mivora::ParsePublisherRule(text, rule, &error)) {
            return Failed(args[0] + " is not a publishers file: " + error);
        }
        std::cout << mivora::DescribePublisherRule(rule);
        return 0;
    }
    if (!LoadCertificate(args[0], text, certificate, &error)) return Failed(error);
    // No root key is given to this command, so what it prints is what the file says and not a
    // verdict on who signed it.
    std::cout << mivora::DescribeCertificate(certificate);
    const int64_t now = Now();
    // Uses the same inclusive limits as Sign, so a certificate shown as within its window is not
    // refused there for its dates at that moment.
    if (now < certificate.notBefore) {
        std::cout << "  now:          not yet valid\n";
    } else if (now > certificate.notAfter) {
        std::cout << "  now:          expired\n";
    } else {
        std::cout << "  now:          within its window\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all(argv + 1, argv + argc);
    if (all.empty()) return BadUsage("no command given");
    const std::string& command = all[0];
    const std::vector<std::string> rest(all.begin() + 1, all.end());
    // Help that was asked for goes to stdout with status 0, whereas BadUsage sends the same text
    // to stderr with status 2.
    if (command == "-h" || command == "--help" || command == "help") {
        std::cout << kUsage;
        return 0;
    }
    const auto help = kCommandHelp.find(command);
    if (help != kCommandHelp.end()) {
        // Looked for before the command parses its words, so --help works anywhere on the line and
        // even next to mistakes: "sign --bogus --help" prints the help and does nothing else.
        for (const std::string& arg : rest) {
            if (arg == "--help" || arg == "-h") {
                std::cout << help->second;
                return 0;
            }
        }
    }
    // The commands get the words after their own name, and what they return becomes the exit
    // status.
    if (command == "keygen") return Keygen(rest);
    if (command == "certify") return Certify(rest);
    if (command == "publishers") return Publishers(rest);
    if (command == "sign") return Sign(rest);
    if (command == "verify") return Verify(rest);
    if (command == "show") return Show(rest);
    return BadUsage("unknown command \"" + command + "\"");
}
