#include "update/package_fetch.h"

#include <algorithm>

namespace mivora {
namespace {

// Listed names passed IsPlainFileName, so they are printable ASCII: a plain narrowing keeps them.
// Anything else becomes a byte no manifest name holds.
std::string AsciiName(const std::wstring& name) {
    std::string text;
    text.reserve(name.size());
    for (const wchar_t c : name) text.push_back(c > 0 && c < 0x7F ? static_cast<char>(c) : '\x7F');
    return text;
}

// The entry for a listed name. Servers list names as the maker spelt them, which a binary search
// of the byte-sorted manifest finds; a scan of the whole list per file would grow with the square
// of the file count. Other spellings still go to FindEntry.
const ManifestEntry* ListedEntry(const Manifest& manifest, const std::string& name) {
    const auto spelt =
        std::lower_bound(manifest.files.begin(), manifest.files.end(), name,
                         [](const ManifestEntry& entry, const std::string& wanted) { return entry.name < wanted; });
    if (spelt != manifest.files.end() && spelt->name == name) return &*spelt;
    return FindEntry(manifest, name);
}

}  // namespace

std::vector<std::size_t> HeadFilesListed(const std::vector<std::wstring>& listedNames) {
    std::vector<std::size_t> heads;
    for (const std::string_view head : kPackageHeadFileNames) {
        for (std::size_t i = 0; i < listedNames.size(); ++i) {
            if (SameFileName(AsciiName(listedNames[i]), head)) {
                heads.push_back(i);
                break;
            }
        }
    }
    return heads;
}

bool PackageFilesToFetch(const std::vector<std::wstring>& listedNames, const Manifest& manifest,
                         const std::function<bool(const ManifestEntry&)>& keptLocally,
                         std::vector<std::size_t>& toFetch, std::size_t& kept) {
    toFetch.clear();
    kept = 0;
    std::vector<const ManifestEntry*> entryOf(listedNames.size(), nullptr);
    std::vector<bool> onServer(manifest.files.size(), false);
    for (std::size_t i = 0; i < listedNames.size(); ++i) {
        const ManifestEntry* entry = ListedEntry(manifest, AsciiName(listedNames[i]));
        if (!entry) continue;
        const auto position = static_cast<std::size_t>(entry - manifest.files.data());
        // A server listing one name twice (in two spellings) still yields one fetch of it.
        if (onServer[position]) continue;
        onServer[position] = true;
        entryOf[i] = entry;
    }
    for (const bool listed : onServer) {
        if (!listed) return false;
    }
    for (std::size_t i = 0; i < listedNames.size(); ++i) {
        if (!entryOf[i]) continue;
        if (keptLocally(*entryOf[i])) {
            ++kept;
        } else {
            toFetch.push_back(i);
        }
    }
    return true;
}

}  // namespace mivora
