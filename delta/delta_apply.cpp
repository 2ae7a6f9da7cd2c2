#include "delta/delta_apply.h"

#include <bzlib.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#ifdef BZ_NO_STDIO
// The decoder built without stdio reports a broken internal invariant here instead of printing it.
// Decoding cannot go on after one, and a launcher that carried on would judge garbage later anyway;
// stopping at once is the honest end.
extern "C" void bz_internal_error(int) { std::abort(); }
#endif

namespace mivora {
namespace {

constexpr char kMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
constexpr uint64_t kHeaderSize = 32;
// Each compressed block is read through a buffer this size, and the base and the output move in
// chunks of this size: the apply's own memory is a few of these beside the three decoders' tables.
constexpr std::size_t kChunk = 64 * 1024;

// A number of the patch: eight bytes, little-endian magnitude, the top bit of the last byte its sign.
// Negative zero reads as zero; the magnitude always fits int64_t (63 bits).
int64_t ReadPatchNumber(const unsigned char* bytes) {
    uint64_t magnitude = 0;
    for (int i = 7; i >= 0; --i) magnitude = (magnitude << 8) | bytes[i];
    const bool negative = (magnitude >> 63) != 0;
    magnitude &= ~(uint64_t{1} << 63);
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

// One of the patch's bzip2 blocks, decoded forward on demand from the bytes [begin, end) of the patch.
class BlockReader {
public:
    BlockReader(DeltaSource& patch, uint64_t begin, uint64_t end) : m_patch(patch), m_next(begin), m_end(end) {}
    ~BlockReader() {
        if (m_initialised) BZ2_bzDecompressEnd(&m_stream);
    }
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    DeltaApplyResult Init() {
        m_input.reset(new (std::nothrow) char[kChunk]);
        if (!m_input) return DeltaApplyResult::NoMemory;
        std::memset(&m_stream, 0, sizeof(m_stream));
        const int status = BZ2_bzDecompressInit(&m_stream, 0, 0);
        if (status == BZ_MEM_ERROR) return DeltaApplyResult::NoMemory;
        if (status != BZ_OK) return DeltaApplyResult::Corrupt;
        m_initialised = true;
        return DeltaApplyResult::Ok;
    }

    // Exactly `bytes` bytes, or an error: a block that ends early, or does not decode, is corrupt.
    DeltaApplyResult Read(void* out, std::size_t bytes) {
        m_stream.next_out = static_cast<char*>(out);
        while (bytes > 0) {
            if (m_ended) return DeltaApplyResult::Corrupt;
            const DeltaApplyResult result = Step(bytes);
            if (result != DeltaApplyResult::Ok) return result;
        }
        return DeltaApplyResult::Ok;
    }

    // The block's end, where the new file's last byte came from it: a block that holds more, or whose
    // end does not decode (bzip2 checks the stream's CRC there), is corrupt.
    DeltaApplyResult Finish() {
        char spare = 0;
        while (!m_ended) {
            m_stream.next_out = &spare;
            std::size_t room = 1;
            const DeltaApplyResult result = Step(room);
            if (result != DeltaApplyResult::Ok) return result;
            if (room == 0) return DeltaApplyResult::Corrupt;
        }
        return DeltaApplyResult::Ok;
    }

private:
    // One call of the decoder into next_out, with at most `room` bytes of it; `room` becomes what is left.
    DeltaApplyResult Step(std::size_t& room) {
        if (m_stream.avail_in == 0 && m_next < m_end) {
            const auto take = static_cast<std::size_t>(m_end - m_next < kChunk ? m_end - m_next : kChunk);
            // A patch that cannot be read where its own header says it continues is a short patch.
            if (!m_patch.ReadAt(m_next, m_input.get(), take)) return DeltaApplyResult::Corrupt;
            m_next += take;
            m_stream.next_in = m_input.get();
            m_stream.avail_in = static_cast<unsigned>(take);
        }
        const std::size_t before = room;
        m_stream.avail_out = static_cast<unsigned>(room);
        const int status = BZ2_bzDecompress(&m_stream);
        room = m_stream.avail_out;
        if (status == BZ_STREAM_END) {
            m_ended = true;
            return DeltaApplyResult::Ok;
        }
        if (status == BZ_MEM_ERROR) return DeltaApplyResult::NoMemory;
        if (status != BZ_OK) return DeltaApplyResult::Corrupt;
        // Nothing came out and nothing is left to put in: the block stops mid-stream.
        if (room == before && m_stream.avail_in == 0 && m_next >= m_end) return DeltaApplyResult::Corrupt;
        return DeltaApplyResult::Ok;
    }

    DeltaSource& m_patch;
    uint64_t m_next;
    uint64_t m_end;
    std::unique_ptr<char[]> m_input;
    bz_stream m_stream{};
    bool m_initialised = false;
    bool m_ended = false;
};

// Everything one apply holds, on the heap: three decoders and the chunk buffers.
struct ApplyState {
    ApplyState(DeltaSource& patch, uint64_t controlEnd, uint64_t diffEnd, uint64_t patchEnd)
        : control(patch, kHeaderSize, controlEnd), diff(patch, controlEnd, diffEnd), extra(patch, diffEnd, patchEnd) {}
    BlockReader control;
    BlockReader diff;
    BlockReader extra;
    unsigned char base[kChunk];
    unsigned char data[kChunk];
};

}  // namespace

const char* DeltaApplyResultName(DeltaApplyResult result) {
    switch (result) {
        case DeltaApplyResult::Ok: return "ok";
        case DeltaApplyResult::BadHeader: return "bad header";
        case DeltaApplyResult::Corrupt: return "corrupt patch";
        case DeltaApplyResult::WrongSize: return "wrong size";
        case DeltaApplyResult::BaseReadError: return "base read error";
        case DeltaApplyResult::WriteError: return "write error";
        case DeltaApplyResult::NoMemory: return "out of memory";
    }
    return "unknown";
}

DeltaApplyResult ApplyDelta(DeltaSource& patch, DeltaSource& base, DeltaSink& out, uint64_t expectedSize) {
    const uint64_t patchSize = patch.Size();
    unsigned char header[kHeaderSize];
    if (patchSize < kHeaderSize || !patch.ReadAt(0, header, sizeof(header))) return DeltaApplyResult::BadHeader;
    if (std::memcmp(header, kMagic, sizeof(kMagic)) != 0) return DeltaApplyResult::BadHeader;
    const int64_t controlLength = ReadPatchNumber(header + 8);
    const int64_t diffLength = ReadPatchNumber(header + 16);
    const int64_t newSize = ReadPatchNumber(header + 24);
    if (controlLength < 0 || diffLength < 0 || newSize < 0) return DeltaApplyResult::BadHeader;
    // Both lengths are below 2^63, so neither sum wraps; then both blocks and the header fit the patch.
    const uint64_t blocks = static_cast<uint64_t>(controlLength) + static_cast<uint64_t>(diffLength);
    if (blocks > patchSize - kHeaderSize) return DeltaApplyResult::BadHeader;
    if (static_cast<uint64_t>(newSize) != expectedSize) return DeltaApplyResult::WrongSize;

    const uint64_t controlEnd = kHeaderSize + static_cast<uint64_t>(controlLength);
    const uint64_t diffEnd = controlEnd + static_cast<uint64_t>(diffLength);
    std::unique_ptr<ApplyState> state(new (std::nothrow) ApplyState(patch, controlEnd, diffEnd, patchSize));
    if (!state) return DeltaApplyResult::NoMemory;
    for (BlockReader* reader : {&state->control, &state->diff, &state->extra}) {
        const DeltaApplyResult result = reader->Init();
        if (result != DeltaApplyResult::Ok) return result;
    }

    const uint64_t baseSize = base.Size();
    const uint64_t newLength = static_cast<uint64_t>(newSize);
    uint64_t written = 0;
    // The base position may stand anywhere between seeks; only where it is read does it have to be
    // inside the base. Kept in int64_t, and every move is checked for overflow.
    int64_t basePosition = 0;
    while (written < newLength) {
        unsigned char triple[24];
        DeltaApplyResult result = state->control.Read(triple, sizeof(triple));
        if (result != DeltaApplyResult::Ok) return result;
        const int64_t addLength = ReadPatchNumber(triple);
        const int64_t extraLength = ReadPatchNumber(triple + 8);
        const int64_t seek = ReadPatchNumber(triple + 16);
        if (addLength < 0 || extraLength < 0) return DeltaApplyResult::Corrupt;
        const auto add = static_cast<uint64_t>(addLength);
        const auto extra = static_cast<uint64_t>(extraLength);
        if (add > newLength - written || extra > newLength - written - add) return DeltaApplyResult::Corrupt;
        if (add > 0 && (basePosition < 0 || static_cast<uint64_t>(basePosition) > baseSize ||
                        add > baseSize - static_cast<uint64_t>(basePosition))) {
            return DeltaApplyResult::Corrupt;
        }

        // The difference block's bytes added to the base's, byte by byte (modulo 256).
        for (uint64_t done = 0; done < add;) {
            const auto step = static_cast<std::size_t>(add - done < kChunk ? add - done : kChunk);
            result = state->diff.Read(state->data, step);
            if (result != DeltaApplyResult::Ok) return result;
            if (!base.ReadAt(static_cast<uint64_t>(basePosition) + done, state->base, step)) {
                return DeltaApplyResult::BaseReadError;
            }
            for (std::size_t i = 0; i < step; ++i)
                state->data[i] = static_cast<unsigned char>(state->data[i] + state->base[i]);
            if (!out.Write(state->data, step)) return DeltaApplyResult::WriteError;
            done += step;
        }
        // Then the extra block's bytes, as they are.
        for (uint64_t done = 0; done < extra;) {
            const auto step = static_cast<std::size_t>(extra - done < kChunk ? extra - done : kChunk);
            result = state->extra.Read(state->data, step);
            if (result != DeltaApplyResult::Ok) return result;
            if (!out.Write(state->data, step)) return DeltaApplyResult::WriteError;
            done += step;
        }
        written += add + extra;
        // add is below 2^63 and so is |seek|: check each step against int64_t's range.
        int64_t moved = 0;
        if (__builtin_add_overflow(basePosition, addLength, &moved) ||
            __builtin_add_overflow(moved, seek, &basePosition)) {
            return DeltaApplyResult::Corrupt;
        }
    }
    for (BlockReader* reader : {&state->control, &state->diff, &state->extra}) {
        const DeltaApplyResult result = reader->Finish();
        if (result != DeltaApplyResult::Ok) return result;
    }
    return DeltaApplyResult::Ok;
}

}  // namespace mivora
