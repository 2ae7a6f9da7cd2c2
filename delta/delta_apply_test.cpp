/*
 * Checks ApplyDelta from two sides: patches for ordinary file pairs must rebuild the target byte
 * for byte, and damaged or impossible patches must end in the one result expected of them.
 * RunBsdiff calls the real tool, so it must be on the path and /tmp writable; MakePatch packs
 * control triples and blocks by hand, through PutNumber and Compress, for what the tool cannot
 * make. Patch and base are then read from memory and the output gathered in memory, where an I/O
 * failure can be switched on. Sources and sink are new for each case, so no case depends on
 * another.
 */
#include "delta/delta_apply.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace mivora {
namespace {

using Bytes = std::vector<unsigned char>;

class MemorySource : public DeltaSource {
public:
    explicit MemorySource(Bytes bytes, bool failReads = false) : m_bytes(std::move(bytes)), m_failReads(failReads) {}
    uint64_t Size() const override { return m_bytes.size(); }
    bool ReadAt(uint64_t offset, void* buffer, std::size_t bytes) override {
        // The offset is tested first, so the subtraction cannot wrap, and offset + bytes is never
        // formed, so it cannot overflow. With 1000 bytes held, 10 bytes at 995 are refused because
        // only 5 remain, while 0 bytes at 1000 succeed.
        if (m_failReads || offset > m_bytes.size() || bytes > m_bytes.size() - offset) return false;
        std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes, static_cast<unsigned char*>(buffer));
        return true;
    }

private:
    Bytes m_bytes;
    bool m_failReads;
};

class MemorySink : public DeltaSink {
public:
    explicit MemorySink(bool refuse = false) : m_refuse(refuse) {}
    bool Write(const void* data, std::size_t bytes) override {
        // A refusal stores nothing, so `written` holds just the bytes the sink accepted.
        if (m_refuse) return false;
        const auto* begin = static_cast<const unsigned char*>(data);
        written.insert(written.end(), begin, begin + bytes);
        return true;
    }
    Bytes written;

private:
    bool m_refuse;
};

// Eight bytes, lowest first, with the sign in the top bit of the last one rather than two's
// complement: -5 becomes 05, six zero bytes, 80. INT64_MIN must not be passed, since its negation
// does not fit.
void PutNumber(Bytes& out, int64_t value) {
    uint64_t magnitude = value < 0 ? static_cast<uint64_t>(-value) : static_cast<uint64_t>(value);
    if (value < 0) magnitude |= uint64_t{1} << 63;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(magnitude >> (8 * i)));
}

Bytes Compress(const Bytes& data) {
    // Room for bzip2's worst case, where data that does not compress grows by about 1% plus 600
    // bytes; the larger constant also covers the rounded-down division. No input gives a 700-byte
    // buffer.
    Bytes out(data.size() + data.size() / 100 + 700);
    // Goes in as the buffer's capacity and comes back as the compressed length, which the resize
    // below relies on.
    auto length = static_cast<unsigned>(out.size());
    char none = 0;  // the library takes no null source, even for no bytes
    char* source = data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    const int status = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length, source,
                                                static_cast<unsigned>(data.size()), 9, 0, 0);
    EXPECT_EQ(status, BZ_OK);
    out.resize(length);
    return out;
}

// One step of the control block: `add` difference bytes are summed with base bytes, `extra` bytes
// are copied as they are, then the base position, already moved on by `add`, shifts by `seek`. The
// fields are signed so that tests can write negative lengths too.
struct Triple {
    int64_t add;
    int64_t extra;
    int64_t seek;
};

// A patch made by hand, for the cases a real differ never writes.
Bytes MakePatch(const std::vector<Triple>& control, const Bytes& diff, const Bytes& extra, int64_t newSize) {
    Bytes controlBytes;
    for (const Triple& t : control) {
        PutNumber(controlBytes, t.add);
        PutNumber(controlBytes, t.extra);
        PutNumber(controlBytes, t.seek);
    }
    // Each block is a bzip2 stream of its own. The header gives the lengths of the first two only;
    // the extra block is whatever follows them.
    const Bytes c = Compress(controlBytes), d = Compress(diff), e = Compress(extra);
    Bytes patch = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    PutNumber(patch, static_cast<int64_t>(c.size()));
    PutNumber(patch, static_cast<int64_t>(d.size()));
    // Written as given and not compared with the triples, so a caller can make a patch whose
    // header and control block disagree.
    PutNumber(patch, newSize);
    for (const Bytes* block : {&c, &d, &e}) patch.insert(patch.end(), block->begin(), block->end());
    return patch;
}

// The same size and seed give the same bytes on every run, so a failing case can be repeated.
Bytes RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    // Words from a small vocabulary, so that the differ finds matches as it would in a real program.
    for (auto& b : out) b = static_cast<unsigned char>(random() % 7 == 0 ? random() : random() % 16);
    return out;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before bsdiff is started.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const std::string& path) {
    // A file that cannot be opened reads as no bytes at all, which the caller sees as an empty
    // patch.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What Debian's bsdiff (a dependency of the build, scripts/install-deps) makes of the pair. It cannot
// read an empty file (it maps both); for one, the patch is what it would be: everything extra.
Bytes RunBsdiff(const Bytes& base, const Bytes& target) {
    if (base.empty() || target.empty()) {
        const auto size = static_cast<int64_t>(target.size());
        // An empty target needs no triple; otherwise one triple takes all `size` bytes from the
        // extra block and reads nothing from the base.
        return MakePatch(target.empty() ? std::vector<Triple>{} : std::vector<Triple>{{0, size, 0}}, {}, target, size);
    }
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char dir[] = "/tmp/delta_apply_test.XXXXXX";
    if (!mkdtemp(dir)) {
        ADD_FAILURE() << "mkdtemp";
        return {};
    }
    const std::string root = dir;
    WriteFile(root + "/old", base);
    WriteFile(root + "/new", target);
    const std::string command = "bsdiff " + root + "/old " + root + "/new " + root + "/patch";
    // A failure is recorded but does not return, so the files and folder below are still removed.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    Bytes patch = ReadFile(root + "/patch");
    // The files go first, since rmdir removes only an empty folder.
    for (const char* name : {"/old", "/new", "/patch"}) std::remove((root + name).c_str());
    rmdir(dir);
    return patch;
}

struct PairCase {
    const char* name;
    std::function<Bytes()> base;
    std::function<Bytes(Bytes)> target;  // from the base
};

TEST(ApplyDelta, RebuildsWhatBsdiffMade) {
    // 3145745 bytes, an odd size, so reading it in even-sized pieces leaves a partial last one.
    const Bytes big = RandomBytes(3 * 1024 * 1024 + 17, 1);
    const PairCase cases[] = {
        {"a byte changed", [] { return RandomBytes(200000, 2); },
         [](Bytes b) {
             b[123456] ^= 0x5a;
             return b;
         }},
        {"a block inserted", [] { return RandomBytes(200000, 3); },
         [](Bytes b) {
             const Bytes block = RandomBytes(5000, 4);
             b.insert(b.begin() + 70000, block.begin(), block.end());
             return b;
         }},
        {"a file shrunk", [] { return RandomBytes(200000, 5); },
         [](Bytes b) {
             b.erase(b.begin() + 1000, b.begin() + 61000);
             // The erase leaves 140000 bytes and this cuts 40000 more from the end, so the target
             // lacks both a middle part and a tail.
             b.resize(100000);
             return b;
         }},
        {"an empty base", [] { return Bytes{}; }, [](Bytes) { return RandomBytes(100000, 6); }},
        {"a 0-byte result", [] { return RandomBytes(5000, 7); }, [](Bytes) { return Bytes{}; }},
        {"both empty", [] { return Bytes{}; }, [](Bytes) { return Bytes{}; }},
        {"unrelated", [] { return RandomBytes(50000, 8); }, [](Bytes) { return RandomBytes(60000, 9); }},
        // Larger than every buffer of the apply, changed in a few places far apart.
        {"large, scattered changes", [&] { return big; },
         [](Bytes b) {
             // Flips five bytes, at 1000, 701001, 1401002, 2101003 and 2801004. The insertion
             // after it moves the last two on by 100, so matches there lie at another offset in
             // the base.
             for (std::size_t at = 1000; at < b.size(); at += 700001) b[at] ^= 0xff;
             b.insert(b.begin() + 2000000, 100, 0x42);
             return b;
         }},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes base = c.base();
        const Bytes target = c.target(base);
        MemorySource patch(RunBsdiff(base, target));
        MemorySource baseSource(base);
        MemorySink sink;
        EXPECT_EQ(ApplyDelta(patch, baseSource, sink, target.size()), DeltaApplyResult::Ok);
        EXPECT_TRUE(sink.written == target);
    }
}

// The two flags come last and default to false, so a row names them only to make I/O fail: a
// single `true` fails base reads, `false, true` refuses writes.
struct HostileCase {
    const char* name;
    std::function<Bytes()> patch;
    uint64_t expectedSize;
    DeltaApplyResult expected;
    bool failBaseReads = false;
    bool refuseWrites = false;
};

// Field 0 is the control block's length, 1 the difference block's, 2 the new size; field 2 covers
// bytes 24 to 31. The patch must already hold its whole 32-byte header.
Bytes WithHeaderNumber(Bytes patch, int field, int64_t value) {
    Bytes number;
    PutNumber(number, value);
    std::copy(number.begin(), number.end(), patch.begin() + 8 + 8 * field);
    return patch;
}

TEST(ApplyDelta, RefusesHostilePatches) {
    const Bytes base = RandomBytes(1000, 10);
    // Parentheses matter: this is ten bytes of value 1, where braces would give the two bytes 10
    // and 1.
    const Bytes ten(10, 1);
    // A well-formed patch: 10 bytes added to the base's first 10, then 10 extra bytes.
    const auto good = [&] { return MakePatch({{10, 10, 0}}, ten, ten, 20); };
    // Most rows break one thing in the good patch, so the expected result can come only from that.
    // The INT64_MAX difference length is there because adding the control length to it overflows,
    // which a plain sum check would miss.
    const HostileCase cases[] = {
        {"the good patch itself", good, 20, DeltaApplyResult::Ok},
        {"bad magic",
         [&] {
             Bytes p = good();
             p[7] = '1';
             return p;
         },
         20, DeltaApplyResult::BadHeader},
        {"shorter than its header", [] { return Bytes{'B', 'S', 'D', 'I', 'F', 'F', '4', '0', 0, 0}; }, 0,
         DeltaApplyResult::BadHeader},
        {"empty", [] { return Bytes{}; }, 0, DeltaApplyResult::BadHeader},
        {"control block past the end", [&] { return WithHeaderNumber(good(), 0, 100000); }, 20,
         DeltaApplyResult::BadHeader},
        {"difference block past the end", [&] { return WithHeaderNumber(good(), 1, 100000); }, 20,
         DeltaApplyResult::BadHeader},
        {"both blocks past the end together", [&] { return WithHeaderNumber(good(), 1, INT64_MAX); }, 20,
         DeltaApplyResult::BadHeader},
        {"negative control length", [&] { return WithHeaderNumber(good(), 0, -5); }, 20, DeltaApplyResult::BadHeader},
        {"negative new size", [&] { return WithHeaderNumber(good(), 2, -20); }, 20, DeltaApplyResult::BadHeader},
        {"another size than expected", good, 21, DeltaApplyResult::WrongSize},
        {"a huge new size", [&] { return WithHeaderNumber(good(), 2, INT64_MAX); }, 20, DeltaApplyResult::WrongSize},
        {"more triples than the new file needs",
         [&] {
             // The second triple makes nothing and the sizes still add up to 20, yet control data
             // left over after the new file is whole counts as corrupt.
             return MakePatch({{10, 10, 0}, {0, 0, 0}}, ten, ten, 20);
         },
         20, DeltaApplyResult::Corrupt},
        {"more difference bytes than asked",
         [&] {
             return MakePatch({{10, 10, 0}}, Bytes(11, 1), ten, 20);
         },
         20, DeltaApplyResult::Corrupt},
        {"extra block truncated",
         [&] {
             Bytes p = good();
             // The extra block's length is not in the header, so the header still fits; the cut
             // shows only when the stream ends early.
             p.resize(p.size() - 10);
             return p;
         },
         20, DeltaApplyResult::Corrupt},
        {"difference block corrupt",
         [&] {
             Bytes p = good();
             // The low byte of the length is enough, as one 24-byte triple compresses to far less
             // than 256 bytes. The difference block starts at 32 plus this, and 12 bytes further
             // lies past its bzip2 signature and block mark.
             const int64_t controlLength = p[8];
             for (int i = 0; i < 8; ++i) p[static_cast<std::size_t>(32 + controlLength + 12 + i)] ^= 0xa5;
             return p;
         },
         20, DeltaApplyResult::Corrupt},
        {"control block not bzip2",
         [&] {
             Bytes p = good();
             for (std::size_t i = 32; i < 40; ++i) p[i] = 'x';
             return p;
         },
         20, DeltaApplyResult::Corrupt},
        {"reads past the base's end",
         [&] {
             // After 10 adds the base position is 10, and the seek takes it to 1005 in a 1000-byte
             // base. The output sizes add up to 20, so only the position is wrong.
             return MakePatch({{10, 0, 995}, {10, 0, 0}}, Bytes(20, 1), {}, 20);
         },
         20, DeltaApplyResult::Corrupt},
        {"reads before the base's start",
         [&] {
             return MakePatch({{0, 10, -1}, {10, 0, 0}}, ten, ten, 20);
         },
         20, DeltaApplyResult::Corrupt},
        {"adds past the new size",
         [&] {
             // The base has 1000 bytes, so reading 30 is possible; only the new size of 20 is
             // exceeded.
             return MakePatch({{30, 0, 0}}, Bytes(30, 1), {}, 20);
         },
         20, DeltaApplyResult::Corrupt},
        {"extra past the new size",
         [&] {
             return MakePatch({{10, 11, 0}}, ten, Bytes(11, 1), 20);
         },
         20, DeltaApplyResult::Corrupt},
        {"a huge extra length",
         [&] {
             // 10 + INT64_MAX overflows, so the length has to be compared with the 10 bytes still
             // to make, not added to those made.
             return MakePatch({{10, INT64_MAX, 0}}, ten, ten, 20);
         },
         20, DeltaApplyResult::Corrupt},
        {"negative add length",
         [&] {
             return MakePatch({{-10, 10, 0}}, ten, ten, 20);
         },
         20, DeltaApplyResult::Corrupt},
        {"negative extra length",
         [&] {
             return MakePatch({{10, -10, 0}}, ten, ten, 20);
         },
         20, DeltaApplyResult::Corrupt},
        {"seek overflows",
         [&] {
             // The first seek from 0 just fits in 64 bits; adding the second to it does not.
             return MakePatch({{0, 10, INT64_MAX}, {0, 0, INT64_MAX}}, {}, ten, 20);
         },
         20, DeltaApplyResult::Corrupt},
        {"control block ends early",
         [&] {
             return MakePatch({{10, 0, 0}}, ten, {}, 20);
         },
         20, DeltaApplyResult::Corrupt},
        {"difference block shorter than asked",
         [&] {
             return MakePatch({{10, 10, 0}}, Bytes(5, 1), ten, 20);
         },
         20, DeltaApplyResult::Corrupt},
        {"extra block shorter than asked",
         [&] {
             return MakePatch({{10, 10, 0}}, ten, Bytes(9, 1), 20);
         },
         20, DeltaApplyResult::Corrupt},
        {"the base cannot be read", good, 20, DeltaApplyResult::BaseReadError, true},
        {"the sink refuses", good, 20, DeltaApplyResult::WriteError, false, true},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySource patch(c.patch());
        MemorySource baseSource(base, c.failBaseReads);
        MemorySink sink(c.refuseWrites);
        const DeltaApplyResult result = ApplyDelta(patch, baseSource, sink, c.expectedSize);
        EXPECT_EQ(result, c.expected) << DeltaApplyResultName(result);
        // Holds for failed applies as well: output may stop partway but may not exceed the size
        // the caller named.
        EXPECT_LE(sink.written.size(), c.expectedSize);
        // These two results are decided from the header, so the sink must not have received a
        // byte.
        if (c.expected == DeltaApplyResult::BadHeader || c.expected == DeltaApplyResult::WrongSize) {
            EXPECT_TRUE(sink.written.empty());
        }
    }
}

TEST(ApplyDelta, ResultsHaveNamesOfTheirOwn) {
    std::set<std::string> names;
    // Listed by hand: a new result has to be added here and the count below raised with it.
    for (auto result :
         {DeltaApplyResult::Ok, DeltaApplyResult::BadHeader, DeltaApplyResult::Corrupt, DeltaApplyResult::WrongSize,
          DeltaApplyResult::BaseReadError, DeltaApplyResult::WriteError, DeltaApplyResult::NoMemory}) {
        EXPECT_STRNE(DeltaApplyResultName(result), "unknown");
        names.insert(DeltaApplyResultName(result));
    }
    // The set merges equal names, so seven entries mean that no two results share one.
    EXPECT_EQ(names.size(), 7u);
}

}  // namespace
}  // namespace mivora
