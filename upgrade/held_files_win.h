// The holding of package files: how a file of the Patch folder is compared with its manifest entry,
// and how a matching one is kept from changing, so that the fetch and the check read it once.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/crypto_win.h"
#include "platform/handle_win.h"
#include "wire/manifest.h"

namespace mivora {

// Files of the Patch folder whose bytes were read and matched a manifest entry (or that this process
// wrote and hashed as it wrote them), each kept open with read sharing only: while one is held no
// process can open it for writing, rename it or delete it (nor rename a folder on its path), so a
// later check in this process takes it as matching without reading it again. (Under Wine a Linux
// process is bound by none of that; its write still moves the file's last-write time, which a held
// file must keep.) A download holds what it kept, made and checked until the upgrader has started,
// which makes every byte of a package hashed once between its arrival and the start. The fetch's
// look at the folder also holds the stale copies it hashed, a delta's possible bases, until the
// deltas are chosen. Not for several threads at once.
class HeldFiles {
public:
    // Opens `path` so that it cannot change, reads it and holds it when its size and SHA-256 are the
    // entry's. False otherwise, and nothing is held; but with `holdStale`, a file of the entry's
    // size whose bytes differ, read whole, is held as a stale copy with the SHA-256 just taken
    // (TakeStale), so that a delta starting from it needs no second hash of it.
    bool HoldIfMatching(HCRYPTPROV provider, const std::wstring& path, const ManifestEntry& entry,
                        bool holdStale = false);
    // Holds the file at `path` as matching `entry` without reading it: for a file this process wrote
    // and hashed as it wrote it (the entry's size and SHA-256, checked by the writer), which nothing
    // could write while the writer held it. Opened again here, read sharing only, it is held when
    // its size and last-write time are still what the writer left (`lastWrite`). False otherwise,
    // and nothing is held: a check then reads it like any other.
    bool HoldWritten(const std::wstring& path, const ManifestEntry& entry, uint64_t lastWrite);
    // True when this holds a file that matched an entry of this name, size and SHA-256, and `path`
    // still leads to that very file.
    bool Vouches(const std::wstring& path, const ManifestEntry& entry) const;
    std::size_t Count() const { return m_files.size(); }
    // The handle this holds for the matched file of entry name `name`; null when none is held.
    HANDLE HandleOf(const std::string& name) const;
    // Every byte this read to take a SHA-256, over its life, and those others read for the same
    // package road (NoteHashed): what shows that no file is hashed twice.
    uint64_t BytesHashed() const { return m_bytesHashed; }
    void NoteHashed(uint64_t bytes) { m_bytesHashed += bytes; }
    // A stale copy, hashed through `file`, which has read sharing only and has been held since.
    struct StaleCopy {
        uint64_t size = 0;
        Sha256Digest sha256{};
        UniqueHandle file;
    };
    // Hands over the stale copy held for `path` (no longer held here); false when none is.
    bool TakeStale(const std::wstring& path, StaleCopy& copy);
    // Closes the stale copies still held.
    void ReleaseStale() { m_stale.clear(); }
    // Closes every file: from here anyone may change them again.
    void ReleaseAll() {
        m_files.clear();
        m_stale.clear();
    }
    // Holds from now on the matching files `other` held (and `other` nothing), in place of what
    // this held; stale copies are let go on both sides.
    void TakeOver(HeldFiles& other) {
        m_files = std::move(other.m_files);
        other.ReleaseAll();
        m_stale.clear();
    }

private:
    struct Held {
        std::string name;
        uint64_t size = 0;
        Sha256Digest sha256{};
        uint64_t lastWrite = 0;
        UniqueHandle file;
    };
    std::map<std::wstring, Held> m_files;       // by the path it was opened at
    std::map<std::wstring, StaleCopy> m_stale;  // the same
    uint64_t m_bytesHashed = 0;
};

// True when the file at `path` has the entry's size and SHA-256. Reads the whole file only when its
// size already matches; a folder or a missing file never matches. With `held`, a file it vouches for
// is not read again, and one read here and found matching is held from then on.
// The one place where an attempt's hold on the package ends: at the end of the scope that made it,
// so every way out of the attempt (the upgrader started, the attempt gave up, the main program is
// next) lets the files go.
class HoldUntilScopeEnds {
public:
    explicit HoldUntilScopeEnds(HeldFiles& files) : m_files(files) {}
    ~HoldUntilScopeEnds() { m_files.ReleaseAll(); }
    HoldUntilScopeEnds(const HoldUntilScopeEnds&) = delete;
    HoldUntilScopeEnds& operator=(const HoldUntilScopeEnds&) = delete;

private:
    HeldFiles& m_files;
};

// With `holdStale` too, a file read here and found stale is held as HoldIfMatching says.
bool FileMatchesEntry(HCRYPTPROV provider, const std::wstring& path, const ManifestEntry& entry,
                      HeldFiles* held = nullptr, bool holdStale = false);

}  // namespace mivora
