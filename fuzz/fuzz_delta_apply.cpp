// The streaming delta apply (delta/delta_apply.h) over hostile patches.
//
// Input: two bytes, big-endian, the base's length L; then L bytes of base (fewer when the input runs
// out); the rest is the patch. The size the caller expects is the one the patch's header names, when it
// has a header, so that the apply gets past that check and into the blocks.
//
// Besides "no crash, no leak, no undefined behaviour": nothing is written past the expected size, and
// nothing at all for a refused header; and the result equals a plain model that decodes each block
// whole into memory and applies the control block to it (whenever the blocks decode to a size the
// model holds): the same patches succeed, with the same bytes.
#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "delta/delta_apply.h"
#include "fuzz/fuzz_check.h"

namespace mivora {
namespace {

using Bytes = std::vector<uint8_t>;

// What the model decodes a block to at most; beyond that it gives no verdict.
constexpr std::size_t kModelLimit = 1 << 20;

class MemorySource final : public DeltaSource {
public:
    MemorySource(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    bool ReadAt(uint64_t offset, void* buffer, std::size_t bytes) override {
        FUZZ_CHECK(offset <= m_size && bytes <= m_size - offset);  // the apply never asks outside
        if (bytes > 0) std::memcpy(buffer, m_data + offset, bytes);
        return true;
    }

private:
    const uint8_t* m_data;
    std::size_t m_size;
};

class MemorySink final : public DeltaSink {
public:
    bool Write(const void* data, std::size_t bytes) override {
        const auto* begin = static_cast<const uint8_t*>(data);
        written.insert(written.end(), begin, begin + bytes);
        return true;
    }
    Bytes written;
};

int64_t Number(const uint8_t* bytes) {
    uint64_t magnitude = 0;
    for (int i = 7; i >= 0; --i) magnitude = (magnitude << 8) | bytes[i];
    const bool negative = (magnitude >> 63) != 0;
    magnitude &= ~(uint64_t{1} << 63);
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

enum class Decoded { Ok, Bad, TooLarge };

// One whole bzip2 stream; whatever follows its end is not looked at.
Decoded DecodeWhole(const uint8_t* data, std::size_t size, Bytes& out) {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return Decoded::Bad;
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    stream.avail_in = static_cast<unsigned>(size);
    out.clear();
    Decoded result = Decoded::Bad;
    char chunk[4096];
    for (;;) {
        stream.next_out = chunk;
        stream.avail_out = sizeof(chunk);
        const int status = BZ2_bzDecompress(&stream);
        const std::size_t produced = sizeof(chunk) - stream.avail_out;
        out.insert(out.end(), chunk, chunk + produced);
        if (status == BZ_STREAM_END) {
            result = Decoded::Ok;
            break;
        }
        if (status != BZ_OK) break;
        if (out.size() > kModelLimit) {
            result = Decoded::TooLarge;
            break;
        }
        if (stream.avail_in == 0 && produced == 0) break;  // ends mid-stream
    }
    BZ2_bzDecompressEnd(&stream);
    if (result == Decoded::Ok && out.size() > kModelLimit) result = Decoded::TooLarge;
    return result;
}

// The model: nullopt when it has no verdict, else whether the patch applies and what it makes.
std::optional<std::optional<Bytes>> Model(const uint8_t* patch, std::size_t size, const Bytes& base) {
    const std::optional<Bytes> refused;
    if (size < 32 || std::memcmp(patch, "BSDIFF40", 8) != 0) return refused;
    const int64_t controlLength = Number(patch + 8);
    const int64_t diffLength = Number(patch + 16);
    const int64_t newSize = Number(patch + 24);
    if (controlLength < 0 || diffLength < 0 || newSize < 0) return refused;
    if (static_cast<uint64_t>(controlLength) + static_cast<uint64_t>(diffLength) > size - 32) return refused;
    const std::size_t controlEnd = 32 + static_cast<std::size_t>(controlLength);
    const std::size_t diffEnd = controlEnd + static_cast<std::size_t>(diffLength);
    Bytes control, diff, extra;
    bool tooLarge = false;
    for (auto [begin, end, out] :
         {std::make_tuple(std::size_t{32}, controlEnd, &control), std::make_tuple(controlEnd, diffEnd, &diff),
          std::make_tuple(diffEnd, size, &extra)}) {
        const Decoded decoded = DecodeWhole(patch + begin, end - begin, *out);
        if (decoded == Decoded::TooLarge) tooLarge = true;
        if (decoded == Decoded::Bad) return refused;
    }
    if (tooLarge) return std::nullopt;

    Bytes made;
    std::size_t controlAt = 0, diffAt = 0, extraAt = 0;
    int64_t position = 0;
    while (made.size() < static_cast<uint64_t>(newSize)) {
        if (control.size() - controlAt < 24) return refused;
        const int64_t add = Number(&control[controlAt]);
        const int64_t more = Number(&control[controlAt + 8]);
        const int64_t seek = Number(&control[controlAt + 16]);
        controlAt += 24;
        const uint64_t room = static_cast<uint64_t>(newSize) - made.size();
        if (add < 0 || more < 0 || static_cast<uint64_t>(add) > room || static_cast<uint64_t>(more) > room - add) {
            return refused;
        }
        if (add > 0 && (position < 0 || position > static_cast<int64_t>(base.size()) ||
                        add > static_cast<int64_t>(base.size()) - position)) {
            return refused;
        }
        if (diff.size() - diffAt < static_cast<uint64_t>(add)) return refused;
        for (int64_t i = 0; i < add; ++i) made.push_back(static_cast<uint8_t>(diff[diffAt++] + base[position + i]));
        if (extra.size() - extraAt < static_cast<uint64_t>(more)) return refused;
        made.insert(made.end(), extra.begin() + extraAt, extra.begin() + extraAt + more);
        extraAt += more;
        if (__builtin_add_overflow(position, add, &position) || __builtin_add_overflow(position, seek, &position)) {
            return refused;
        }
    }
    // Every block used up exactly.
    if (controlAt != control.size() || diffAt != diff.size() || extraAt != extra.size()) return refused;
    return std::optional<Bytes>(std::move(made));
}

void Fuzz(const uint8_t* data, std::size_t size) {
    std::size_t baseLength = size >= 2 ? (std::size_t{data[0]} << 8 | data[1]) : 0;
    const std::size_t afterLength = size >= 2 ? 2 : size;
    if (baseLength > size - afterLength) baseLength = size - afterLength;
    const Bytes base(data + afterLength, data + afterLength + baseLength);
    const uint8_t* patch = data + afterLength + baseLength;
    const std::size_t patchSize = size - afterLength - baseLength;
    const int64_t named = patchSize >= 32 ? Number(patch + 24) : 0;
    const uint64_t expected = named > 0 ? static_cast<uint64_t>(named) : 0;

    MemorySource patchSource(patch, patchSize);
    MemorySource baseSource(base.data(), base.size());
    MemorySink sink;
    const DeltaApplyResult result = ApplyDelta(patchSource, baseSource, sink, expected);
    FUZZ_CHECK(sink.written.size() <= expected);
    if (result == DeltaApplyResult::BadHeader || result == DeltaApplyResult::WrongSize) {
        FUZZ_CHECK(sink.written.empty());
    }
    if (result == DeltaApplyResult::Ok) FUZZ_CHECK(sink.written.size() == expected);
    FUZZ_CHECK(result != DeltaApplyResult::BaseReadError && result != DeltaApplyResult::WriteError);

    const auto model = Model(patch, patchSize, base);
    if (!model) return;
    FUZZ_CHECK(model->has_value() == (result == DeltaApplyResult::Ok));
    if (model->has_value()) FUZZ_CHECK(**model == sink.written);
}

}  // namespace
}  // namespace mivora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mivora::Fuzz(data, size);
    return 0;
}
