#include "upgrade/held_files_win.h"

#include "platform/file_win.h"

namespace mivora {

bool HeldFiles::HoldIfMatching(HCRYPTPROV provider, const std::wstring& path, const ManifestEntry& entry,
                               bool holdStale) {
    FileStamp stamp;
    if (!ReadFileStamp(path, stamp) || stamp.size != entry.size) return false;
    // Read sharing only, and the hash read through this very handle: from the open on, the bytes
    // hashed are the file's for as long as it is held.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return false;
    // Taken again through the handle: the file may have changed between the look and the open.
    FILETIME written{};
    if (!GetFileTime(file.get(), nullptr, nullptr, &written)) return false;
    Held held;
    held.lastWrite = FileTimeValue(written);
    uint64_t hashed = 0;
    const bool read = Sha256OpenFile(provider, file.get(), held.sha256, hashed);
    m_bytesHashed += hashed;
    if (!read || hashed != entry.size) return false;
    if (held.sha256 != entry.sha256) {
        if (holdStale) m_stale[path] = StaleCopy{hashed, held.sha256, std::move(file)};
        return false;
    }
    held.name = entry.name;
    held.size = entry.size;
    held.file = std::move(file);
    m_files[path] = std::move(held);
    return true;
}

bool HeldFiles::HoldWritten(const std::wstring& path, const ManifestEntry& entry, uint64_t lastWrite) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    FILETIME written{};
    Held held;
    if (!GetFileTime(file.get(), nullptr, nullptr, &written) || !OpenFileSize(file.get(), held.size)) return false;
    // Between the writer's close and this open a process could have written it; its write would
    // have moved the time the writer set.
    if (held.size != entry.size || FileTimeValue(written) != lastWrite) return false;
    held.name = entry.name;
    held.sha256 = entry.sha256;
    held.lastWrite = lastWrite;
    held.file = std::move(file);
    m_files[path] = std::move(held);
    return true;
}

bool HeldFiles::Vouches(const std::wstring& path, const ManifestEntry& entry) const {
    const auto found = m_files.find(path);
    if (found == m_files.end()) return false;
    const Held& held = found->second;
    if (held.name != entry.name || held.size != entry.size || held.sha256 != entry.sha256) return false;
    // The held file can be neither renamed nor deleted, and Windows renames no folder on its path
    // while it is open, so the path still leads to it. The look at its size and time is for Wine,
    // where a Linux process is bound by none of that.
    FileStamp stamp;
    return ReadFileStamp(path, stamp) && stamp.size == held.size && stamp.lastWrite == held.lastWrite;
}

HANDLE HeldFiles::HandleOf(const std::string& name) const {
    for (const auto& [path, held] : m_files) {
        if (held.name == name) return held.file.get();
    }
    return nullptr;
}

bool HeldFiles::TakeStale(const std::wstring& path, StaleCopy& copy) {
    const auto found = m_stale.find(path);
    if (found == m_stale.end()) return false;
    copy = std::move(found->second);
    m_stale.erase(found);
    return true;
}

bool FileMatchesEntry(HCRYPTPROV provider, const std::wstring& path, const ManifestEntry& entry, HeldFiles* held,
                      bool holdStale) {
    if (held) return held->Vouches(path, entry) || held->HoldIfMatching(provider, path, entry, holdStale);
    FileStamp stamp;
    if (!ReadFileStamp(path, stamp) || stamp.size != entry.size) return false;
    Sha256Digest digest{};
    uint64_t hashed = 0;
    return Sha256File(provider, path, digest, hashed) && hashed == entry.size && digest == entry.sha256;
}

}  // namespace mivora
