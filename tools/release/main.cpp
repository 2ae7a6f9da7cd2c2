// mivora-release: the maker's tool for signed upgrade packages.
//
//   mivora-release keygen DIR
//   mivora-release sign --key PRIVATE.pem --version N FOLDER
//   mivora-release verify --key PUBLIC.pem --version N FOLDER
//
// Exit status: 0 done, 1 the work failed (each reason on its own line on stderr), 2 bad usage.
#include "tools/release/file_io.h"
#include "tools/release/release_folder.h"
#include "tools/release/rsa_keys.h"
#include "wire/manifest.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: mivora-release keygen DIR\n"
    "       mivora-release sign --key PRIVATE.pem --version N FOLDER\n"
    "       mivora-release verify --key PUBLIC.pem --version N FOLDER\n";

int Failed(const std::string& message) {
    std::cerr << "mivora-release: " << message << '\n';
    return kExitFailed;
}

int BadUsage(const std::string& message) {
    std::cerr << "mivora-release: " << message << '\n' << kUsage;
    return kExitUsage;
}

struct FolderArguments {
    std::string keyPath;
    uint32_t version = 0;
    std::string folder;
};

// Parses "--key PATH --version N FOLDER" (the two options in either order). Empty on success,
// else what is wrong with the command line.
std::string ParseFolderArguments(const std::vector<std::string>& args, FolderArguments& out) {
    std::optional<std::string> key;
    std::optional<std::string> versionText;
    std::optional<std::string> folder;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--key" || arg == "--version") {
            std::optional<std::string>& slot = arg == "--key" ? key : versionText;
            if (slot) return arg + " given twice";
            if (i + 1 == args.size()) return arg + " needs a value";
            slot = args[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            return "unknown option " + arg;
        } else if (folder) {
            return "more than one folder given";
        } else {
            folder = arg;
        }
    }
    if (!key) return "--key is missing";
    if (!versionText) return "--version is missing";
    if (!folder) return "the folder is missing";
    // At most five digits keeps stoul far from overflow; the range check does the rest.
    const std::string& digits = *versionText;
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) > mivora::kMaxManifestVersion) {
        return "--version must be a whole number from 0 to 65535, not \"" + digits + "\"";
    }
    out.keyPath = *key;
    out.version = static_cast<uint32_t>(std::stoul(*versionText));
    out.folder = *folder;
    return {};
}

int Keygen(const std::vector<std::string>& args) {
    if (args.size() != 1) return BadUsage("keygen takes exactly one folder");
    const std::string& dir = args[0];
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
              << " (build the launcher with -DMIVORA_PUBLIC_KEY=" << publicPath << ")\n";
    return 0;
}

int Sign(const std::vector<std::string>& args) {
    FolderArguments parsed;
    if (const std::string problem = ParseFolderArguments(args, parsed); !problem.empty()) return BadUsage(problem);
    std::string error;
    mivora::Folder folder;
    if (!folder.Open(parsed.folder, &error)) return Failed(error);
    mivora::EvpPkeyPtr key;
    if (!mivora::LoadPrivateKey(parsed.keyPath, key, &error)) return Failed(error);
    std::size_t fileCount = 0;
    const std::vector<std::string> problems = mivora::SignFolder(folder, key.get(), parsed.version, fileCount);
    if (!problems.empty()) {
        for (const std::string& problem : problems) Failed(problem);
        return Failed("cannot sign " + parsed.folder);
    }
    std::cout << "signed " << parsed.folder << ": version " << parsed.version << ", " << fileCount << " files\n";
    return 0;
}

int Verify(const std::vector<std::string>& args) {
    FolderArguments parsed;
    if (const std::string problem = ParseFolderArguments(args, parsed); !problem.empty()) return BadUsage(problem);
    std::string error;
    mivora::Folder folder;
    if (!folder.Open(parsed.folder, &error)) return Failed(error);
    mivora::EvpPkeyPtr key;
    if (!mivora::LoadPublicKey(parsed.keyPath, key, &error)) return Failed(error);
    std::size_t fileCount = 0;
    const std::vector<std::string> problems = mivora::VerifyFolder(folder, key.get(), parsed.version, fileCount);
    if (!problems.empty()) {
        for (const std::string& problem : problems) Failed(problem);
        return Failed(parsed.folder + " does not verify");
    }
    std::cout << "verified " << parsed.folder << ": version " << parsed.version << ", " << fileCount << " files\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all(argv + 1, argv + argc);
    if (all.empty()) return BadUsage("no command given");
    const std::string& command = all[0];
    const std::vector<std::string> rest(all.begin() + 1, all.end());
    if (command == "-h" || command == "--help" || command == "help") {
        std::cout << kUsage;
        return 0;
    }
    if (command == "keygen") return Keygen(rest);
    if (command == "sign") return Sign(rest);
    if (command == "verify") return Verify(rest);
    return BadUsage("unknown command \"" + command + "\"");
}
