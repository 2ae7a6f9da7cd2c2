#include "upgrade/delta_fetch_win.h"

#include <windows.h>

#include <algorithm>
#include <limits>

#include "platform/file_win.h"

namespace mivora {
bool FileDeltaSource::ReadAt(uint64_t offset, void* buffer, std::size_t bytes) {
    if (offset > m_size || bytes > m_size - offset) return false;
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(m_file, position, nullptr, FILE_BEGIN)) return false;
    auto* out = static_cast<char*>(buffer);
    while (bytes > 0) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes, std::numeric_limits<DWORD>::max()));
        DWORD got = 0;
        if (!ReadFile(m_file, out, want, &got, nullptr) || got == 0) return false;
        out += got;
        bytes -= got;
        m_read += got;
    }
    return true;
}

bool HashingFileSink::Write(const void* data, std::size_t bytes) {
    const auto* in = static_cast<const char*>(data);
    if (!m_hash.Update(in, bytes)) return false;
    while (bytes > 0) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes, std::numeric_limits<DWORD>::max()));
        DWORD put = 0;
        if (!WriteFile(m_file, in, want, &put, nullptr) || put == 0) return false;
        in += put;
        bytes -= put;
        m_written += put;
    }
    return true;
}

namespace {

// Gives the file just written a last-write time of its own, set through the handle: a file system
// then keeps it as set when the handle closes, and any later write moves it, which is what
// HeldFiles::HoldWritten looks at. `written` receives the time as the file system keeps it.
bool StampWritten(HANDLE file, uint64_t& written) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    FILETIME kept{};
    if (!SetFileTime(file, nullptr, nullptr, &now) || !GetFileTime(file, nullptr, nullptr, &kept)) return false;
    written = FileTimeValue(kept);
    return true;
}

}  // namespace

void LookAtBase(HCRYPTPROV provider, const DeltaIndex& index, const ManifestEntry& target, const std::wstring& basePath,
                CopyHere& copy, HeldFiles& held, UniqueHandle& base) {
    copy = CopyHere{};
    HeldFiles::StaleCopy stale;
    if (held.TakeStale(basePath, stale)) {
        // The check hashed it whole through this handle and has held it since: not read again.
        copy.state = CopyHere::State::Stale;
        copy.size = stale.size;
        if (!DeltaStartsFrom(index, target, copy.size)) return;
        copy.sha256 = stale.sha256;
        base = std::move(stale.file);
        return;
    }
    // Read sharing only: the bytes hashed here are the bytes the apply reads.
    UniqueHandle opened(CreateFileW(basePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!opened) return;
    copy.state = CopyHere::State::Unreadable;
    if (!OpenFileSize(opened.get(), copy.size)) return;
    copy.state = CopyHere::State::Stale;
    if (!DeltaStartsFrom(index, target, copy.size)) return;
    Sha256Digest digest{};
    uint64_t hashed = 0;
    const bool read = Sha256OpenFile(provider, opened.get(), digest, hashed);
    held.NoteHashed(hashed);
    if (!read || hashed != copy.size) {
        copy.state = CopyHere::State::Unreadable;
        return;
    }
    copy.sha256 = digest;
    base = std::move(opened);
}

bool ApplyPlannedDelta(HCRYPTPROV provider, PlannedDelta& plan, const std::wstring& deltaPath,
                       const std::wstring& outPath, std::string& reason) {
    UniqueHandle base = std::move(plan.base);
    UniqueHandle patch(CreateFileW(deltaPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    uint64_t patchSize = 0;
    uint64_t baseSize = 0;
    if (!patch || !OpenFileSize(patch.get(), patchSize) || !OpenFileSize(base.get(), baseSize)) {
        reason = "the delta cannot be read";
        return false;
    }
    // Outside input until it matches the signed index: nothing of it is decoded before.
    Sha256Digest patchDigest{};
    uint64_t hashed = 0;
    if (patchSize != plan.delta->deltaSize || !Sha256OpenFile(provider, patch.get(), patchDigest, hashed) ||
        hashed != patchSize || patchDigest != plan.delta->deltaSha256) {
        reason = "the delta fetched is not the one the index names";
        return false;
    }

    Sha256Stream hash;
    // Read sharing only from the first byte written: the bytes hashed on their way out stay the
    // file's until it is moved into place through this handle (hence DELETE) and held.
    UniqueHandle out(CreateFileW(outPath.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out || !hash.Begin(provider)) {
        reason = "the new file cannot be written";
        return false;
    }
    FileDeltaSource patchSource(patch.get(), patchSize);
    FileDeltaSource baseSource(base.get(), baseSize);
    HashingFileSink sink(out.get(), hash);
    const DeltaApplyResult applied = ApplyDelta(patchSource, baseSource, sink, plan.target->size);
    plan.baseBytesRead = baseSource.BytesRead();
    Sha256Digest digest{};
    bool kept = false;
    if (applied != DeltaApplyResult::Ok) {
        reason = std::string("the apply failed: ") + DeltaApplyResultName(applied);
    } else if (!hash.Finish(digest) || sink.Written() != plan.target->size || digest != plan.target->sha256) {
        reason = "the result is not the manifest's file";
    } else if (!StampWritten(out.get(), plan.resultWritten)) {
        reason = "the new file cannot be written";
    } else {
        kept = true;
    }
    if (!kept) {
        out.reset();
        DeleteFileW(outPath.c_str());
        return false;
    }
    plan.result = std::move(out);
    return true;
}

bool HoldAppliedResult(PlannedDelta& plan, const std::wstring& path, HeldFiles& held) {
    plan.result.reset();
    return held.HoldWritten(path, *plan.target, plan.resultWritten);
}

}  // namespace mivora
