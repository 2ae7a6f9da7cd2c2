#include "tools/release/release_folder.h"

#include "tools/release/file_io.h"
#include "wire/manifest.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace mivora {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

enum class EntryKind { File, Directory, Other };

struct FolderEntry {
  std::string name;
  EntryKind kind;
};

bool IsPackageFile(const std::string& name) { return name == kManifestFileName || name == kSignatureFileName; }

// Every entry of the folder except the manifest and its signature. Symbolic links count as
// "Other": what the FTP server would serve for them depends on its settings.
bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries, std::string* error) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) {
    if (error) *error = "cannot list folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  entries.clear();
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (!item) break;
    const std::string name = item->d_name;
    if (name == "." || name == ".." || IsPackageFile(name)) continue;
    struct stat info {};
    if (::lstat(JoinPath(folder, name).c_str(), &info) != 0) {
      if (error) *error = "cannot examine " + JoinPath(folder, name) + ": " + std::strerror(errno);
      return false;
    }
    const EntryKind kind = S_ISREG(info.st_mode) ? EntryKind::File
                           : S_ISDIR(info.st_mode) ? EntryKind::Directory
                                                   : EntryKind::Other;
    entries.push_back({name, kind});
  }
  if (errno != 0) {
    if (error) *error = "cannot list folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return true;
}

std::string NotAFileProblem(const FolderEntry& entry) {
  if (entry.kind == EntryKind::Directory) {
    return QuotedName(entry.name) + " is a subdirectory; the launcher downloads a flat folder";
  }
  return QuotedName(entry.name) + " is not a regular file (a link, device or pipe)";
}

}  // namespace

bool SignFolder(const std::string& folder, EVP_PKEY* privateKey, uint32_t version, std::size_t& fileCount,
                std::string* error) {
  std::vector<FolderEntry> entries;
  if (!ListFolder(folder, entries, error)) return false;

  Manifest manifest{version, {}};
  for (const FolderEntry& entry : entries) {
    if (entry.kind != EntryKind::File) {
      if (error) *error = "cannot sign " + folder + ": " + NotAFileProblem(entry);
      return false;
    }
    manifest.files.push_back({entry.name, 0, {}});
  }
  if (!FindEntry(manifest, kUpgraderFileName)) {
    if (error) *error = "cannot sign " + folder + ": it has no " + std::string(kUpgraderFileName);
    return false;
  }
  // The same rules the launcher applies, before the slow part; the parse of the finished text below
  // would find the same faults, but only after every file was hashed.
  std::string why;
  if (!ValidateManifest(manifest, &why)) {
    if (error) *error = "cannot sign " + folder + ": " + why;
    return false;
  }
  for (ManifestEntry& file : manifest.files) {
    if (!Sha256OfFile(JoinPath(folder, file.name), file.sha256, file.size, error)) return false;
  }

  const std::string text = FormatManifest(manifest);
  Manifest reread{};
  if (!ParseManifest(text, reread, &why)) {
    if (error) *error = "cannot sign " + folder + ": " + why;
    return false;
  }
  std::vector<uint8_t> signature;
  if (!SignSha256(privateKey, text, signature, error)) return false;
  const std::string signatureBytes(signature.begin(), signature.end());
  if (!WriteWholeFile(JoinPath(folder, std::string(kManifestFileName)), text, 0644, false, error) ||
      !WriteWholeFile(JoinPath(folder, std::string(kSignatureFileName)), signatureBytes, 0644, false, error)) {
    return false;
  }
  fileCount = manifest.files.size();
  return true;
}

std::vector<std::string> VerifyFolder(const std::string& folder, EVP_PKEY* publicKey, uint32_t version,
                                      std::size_t& fileCount) {
  const std::string manifestPath = JoinPath(folder, std::string(kManifestFileName));
  const std::string signaturePath = JoinPath(folder, std::string(kSignatureFileName));
  for (const std::string& path : {manifestPath, signaturePath}) {
    if (!PathExists(path)) return {path + " is missing (the folder is not signed)"};
  }
  std::string text;
  std::string signatureBytes;
  std::string error;
  if (!ReadWholeFile(manifestPath, kMaxManifestBytes, text, &error) ||
      !ReadWholeFile(signaturePath, kSignatureBytes, signatureBytes, &error)) {
    return {error};
  }
  if (signatureBytes.size() != kSignatureBytes) {
    return {signaturePath + " is " + std::to_string(signatureBytes.size()) + " bytes; an RSA-3072 signature has " +
            std::to_string(kSignatureBytes)};
  }
  const std::vector<uint8_t> signature(signatureBytes.begin(), signatureBytes.end());
  if (!VerifySha256(publicKey, text, signature, &error)) {
    if (!error.empty()) return {error};
    return {"signature check failed: " + manifestPath +
            " was not signed with this key, or was changed after signing"};
  }
  Manifest manifest{};
  if (!ParseManifest(text, manifest, &error)) return {manifestPath + " is malformed: " + error};
  fileCount = manifest.files.size();
  if (manifest.version != version) {
    std::string problem = "the manifest is for version " + std::to_string(manifest.version) + ", not " +
                          std::to_string(version);
    if (manifest.version < version) problem += " (an older package replayed?)";
    return {problem};
  }

  std::vector<std::string> problems;
  std::vector<FolderEntry> entries;
  if (!ListFolder(folder, entries, &error)) return {error};
  for (const FolderEntry& entry : entries) {
    const bool listed = std::any_of(manifest.files.begin(), manifest.files.end(),
                                    [&](const ManifestEntry& file) { return file.name == entry.name; });
    if (entry.kind != EntryKind::File) {
      problems.push_back(NotAFileProblem(entry));
    } else if (!listed) {
      problems.push_back("file " + QuotedName(entry.name) + " is not listed in the manifest");
    }
  }
  for (const ManifestEntry& file : manifest.files) {
    const auto onDisk = std::find_if(entries.begin(), entries.end(),
                                     [&](const FolderEntry& entry) { return entry.name == file.name; });
    if (onDisk == entries.end()) {
      problems.push_back("file " + QuotedName(file.name) + " is missing");
      continue;
    }
    if (onDisk->kind != EntryKind::File) continue;  // reported above
    std::array<uint8_t, 32> digest{};
    uint64_t size = 0;
    if (!Sha256OfFile(JoinPath(folder, file.name), digest, size, &error)) {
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
