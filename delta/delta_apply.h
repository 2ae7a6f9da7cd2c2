// Applying a delta: a patch in the BSDIFF40 format (what Debian's `bsdiff` writes) turns a base file
// into a new one. The launcher is a 32-bit process and a file may be hundreds of megabytes, so the
// apply streams: the patch's three compressed blocks (control, difference, extra) are each read
// forward through a bzip2 decoder of their own, the base is read at the offsets the control block
// names, and the new file is written once, front to back. Memory stays about 11 MB whatever the
// sizes: each decoder holds 3.6 MB of tables for bsdiff's 900 KB blocks, the apply 200 KB of
// buffers. The patch is outside input until the result is judged: every length and offset it gives
// is checked before it is used, and a patch that asks for anything outside the base or past the new
// file's size ends the apply with an error, never with a read or write out of bounds.
//
// The result is not trusted here: the caller keeps it only when its size and SHA-256 are the
// manifest's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivora {

// Reads at an offset: the patch file and the base file. False on an I/O error or a short read.
class DeltaSource {
public:
    virtual ~DeltaSource() = default;
    virtual uint64_t Size() const = 0;
    virtual bool ReadAt(uint64_t offset, void* buffer, std::size_t bytes) = 0;
};

// Takes the new file's bytes in order. False on an I/O error.
class DeltaSink {
public:
    virtual ~DeltaSink() = default;
    virtual bool Write(const void* data, std::size_t bytes) = 0;
};

enum class DeltaApplyResult {
    Ok,
    BadHeader,      // not a BSDIFF40 patch, or its block lengths do not fit the patch
    Corrupt,        // a block does not decompress, or the control block asks for the impossible
    WrongSize,      // the patch makes a file of another size than the caller expects
    BaseReadError,  // the base could not be read where the patch asked
    WriteError,     // the sink refused
    NoMemory,
};

const char* DeltaApplyResultName(DeltaApplyResult result);

// Applies `patch` to `base` into `out`. `expectedSize` is the manifest's size of the new file: a
// patch whose header names another size is refused before anything is written.
DeltaApplyResult ApplyDelta(DeltaSource& patch, DeltaSource& base, DeltaSink& out, uint64_t expectedSize);

}  // namespace mivora
