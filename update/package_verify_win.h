// The Windows side of the package check that the download shares with it: how a file of the Patch
// folder is compared with its manifest entry, and how one is deleted.
#pragma once

#include <windows.h>

#include <string>

#include "platform/crypto_win.h"
#include "wire/manifest.h"

namespace mivora {

// True when the file at `path` has the entry's size and SHA-256. Reads the whole file only when its
// size already matches; a folder or a missing file never matches.
bool FileMatchesEntry(HCRYPTPROV provider, const std::wstring& path, const ManifestEntry& entry);

// Deletes a file, clearing its read-only attribute first when that alone stood in the way.
bool DeleteFileEvenIfReadOnly(const std::wstring& path);

}  // namespace mivora
