// The launcher's side of binary deltas: where the signed delta index (wire/delta_index.h) offers, for
// a file the Patch folder lacks, a patch against the copy Patch already holds, the patch is fetched
// and applied instead of the whole file. Whatever goes wrong (no index, a bad one, no base, a delta
// missing, short or corrupt, an apply error, a result of the wrong size or SHA-256) leaves the file
// to be fetched whole, and says why.
//
// The base is held open with read sharing only from its hash to the end of the apply, so the bytes
// the patch reads are the ones hashed; the new file is written front to back beside the folder
// (under its partial path) and hashed on its way out, and it replaces the base only when its size
// and SHA-256 are the manifest's. It is moved into the folder through the handle it was written
// with, and from then held like a kept file (HeldFiles::HoldWritten), so that the final check
// takes it by its size and last-write time rather than reading it again.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "delta/delta_apply.h"
#include "platform/crypto_win.h"
#include "platform/handle_win.h"
#include "upgrade/held_files_win.h"
#include "upgrade/plan.h"
#include "wire/delta_index.h"
#include "wire/manifest.h"

namespace mivora {

// The delta apply's reads over an open file, at any offset.
class FileDeltaSource final : public DeltaSource {
public:
    FileDeltaSource(HANDLE file, uint64_t size) : m_file(file), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    bool ReadAt(uint64_t offset, void* buffer, std::size_t bytes) override;
    // Every byte read so far, each as often as it was read.
    uint64_t BytesRead() const { return m_read; }

private:
    HANDLE m_file;
    uint64_t m_size;
    uint64_t m_read = 0;
};

// The delta apply's output into an open file, written in order and hashed as it goes.
class HashingFileSink final : public DeltaSink {
public:
    HashingFileSink(HANDLE file, Sha256Stream& hash) : m_file(file), m_hash(hash) {}
    bool Write(const void* data, std::size_t bytes) override;
    uint64_t Written() const { return m_written; }

private:
    HANDLE m_file;
    Sha256Stream& m_hash;
    uint64_t m_written = 0;
};

// A file of the manifest with a delta chosen for it (upgrade/plan.h): the base is held (read sharing
// only) until the apply is over.
struct PlannedDelta {
    const ManifestEntry* target = nullptr;
    const DeltaEntry* delta = nullptr;
    UniqueHandle base;
    uint64_t baseBytesRead = 0;  // by the apply
    // The applied file, still open as it was written (read sharing only, DELETE access for its
    // move), and the last-write time it was given at the end.
    UniqueHandle result;
    uint64_t resultWritten = 0;
};

// Looks at the copy at basePath as a delta's base for `target`: its size, and its SHA-256 when a
// delta the index offers starts from that size. A stale copy that `held` holds (the check hashed
// it) is taken from there with its SHA-256 and not read again; any other is hashed here (counted
// in `held`'s tally). Either way `base` then keeps the handle the hash was read through, so that
// the bytes hashed are the ones the apply reads. The choice is ChooseDelta's.
void LookAtBase(HCRYPTPROV provider, const DeltaIndex& index, const ManifestEntry& target, const std::wstring& basePath,
                CopyHere& copy, HeldFiles& held, UniqueHandle& base);

// Applies the fetched delta at deltaPath (checked first against the index's size and SHA-256) to the
// planned base into outPath, which is created afresh; true when the result has the manifest's size
// and SHA-256, which leaves it open in plan.result, to be moved into place through that handle
// (CFtpClient::CommitOpenFile, RenameOpenFile) and then given to HoldAppliedResult. Otherwise
// outPath is removed and `reason` says what failed. The base is let go either way.
bool ApplyPlannedDelta(HCRYPTPROV provider, PlannedDelta& plan, const std::wstring& deltaPath,
                       const std::wstring& outPath, std::string& reason);

// Once plan.result has been moved to `path` through its handle: lets go of the handle it was
// written with and holds the file in `held` as the manifest's (HeldFiles::HoldWritten). False when
// it could not be held; a check then reads it.
bool HoldAppliedResult(PlannedDelta& plan, const std::wstring& path, HeldFiles& held);

}  // namespace mivora
