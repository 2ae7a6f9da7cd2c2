/*
 * Runs the fetch planner over facts built in memory: TwoFiles supplies the manifest, Offers the
 * delta index, and small helpers the state of each copy. The first test feeds a table of such
 * facts to PlanFetch and compares the kept count, both step lists with their reasons, and the byte
 * total, then holds LacksAny to the same facts. The other two cover a file the index has no delta
 * for, and the questions asked before a copy is hashed. Facts pair with files by position, so the
 * order of TwoFiles matters to every row.
 */
#include "upgrade/plan.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace mivora {
namespace {

// Repeats one byte 32 times, so different seeds give different hashes. No content is hashed here;
// the values only have to compare equal or unequal.
std::array<uint8_t, 32> Hash(uint8_t seed) {
    std::array<uint8_t, 32> hash{};
    hash.fill(seed);
    return hash;
}

// Two listed files, a.bin (1000 bytes) and b.bin (2000 bytes); the index offers a delta for a.bin
// from one older copy (900 bytes, hash 0x0a), and two for b.bin from two older ones.
Manifest TwoFiles() {
    Manifest manifest;
    manifest.version = 7;
    manifest.files.push_back({"a.bin", 1000, Hash(0xa1)});
    manifest.files.push_back({"b.bin", 2000, Hash(0xb1)});
    return manifest;
}

DeltaIndex Offers() {
    DeltaIndex index;
    index.version = 7;
    // After the target come the base copy's size and hash, then the delta's own size: choosing
    // this one adds 30 to bytesToFetch, not a.bin's 1000.
    index.deltas.push_back({"a.bin", 900, Hash(0x0a), 30, Hash(0x3a), "a.bin.from-0a.bsdiff"});
    // Both b.bin deltas start from 1900 bytes, so only the base hash (0x0b or 0x0c) separates
    // them. Their sizes, 40 and 50, make the byte total show which was taken.
    index.deltas.push_back({"b.bin", 1900, Hash(0x0b), 40, Hash(0x4b), "b.bin.from-0b.bsdiff"});
    index.deltas.push_back({"b.bin", 1900, Hash(0x0c), 50, Hash(0x4c), "b.bin.from-0c.bsdiff"});
    return index;
}

// The size stays 0 even for a match, so the rows using it hold only if the state alone decides
// that a file is kept.
CopyHere Kept() { return {CopyHere::State::Matches, 0, std::nullopt}; }
CopyHere Missing() { return {CopyHere::State::Missing, 0, std::nullopt}; }
CopyHere Unreadable() { return {CopyHere::State::Unreadable, 0, std::nullopt}; }
// A stale copy whose hash was not taken. At 901 bytes the size alone rules a delta out; at 900 the
// missing hash is reported as a copy that cannot be read.
CopyHere Stale(uint64_t size) { return {CopyHere::State::Stale, size, std::nullopt}; }
CopyHere Stale(uint64_t size, uint8_t hash) { return {CopyHere::State::Stale, size, Hash(hash)}; }

TEST(PlanFetch, ChoosesForEachListedFileKeptDeltaOrWhole) {
    struct Case {
        const char* what;
        std::vector<CopyHere> here;
        bool indexed;
        std::size_t kept;
        std::vector<std::string> deltas;  // delta names, in the manifest's order
        std::vector<std::string> whole;   // "name: reason", in the manifest's order
        // The sum over both lists: with a.bin whole and b.bin by its first delta, 1000 + 40 =
        // 1040.
        uint64_t bytes;
    };
    const Case cases[] = {
        {"nothing here, no index", {Missing(), Missing()}, false, 0, {}, {"a.bin: no index", "b.bin: no index"}, 3000},
        {"nothing here, an index",
         {Missing(), Missing()},
         true,
         0,
         {},
         {"a.bin: no copy here to apply a delta to", "b.bin: no copy here to apply a delta to"},
         3000},
        {"all kept", {Kept(), Kept()}, true, 2, {}, {}, 0},
        {"fewer facts than files: the rest is lacking", {Kept()}, false, 1, {}, {"b.bin: no index"}, 2000},
        {"one stale with a delta", {Stale(900, 0x0a), Kept()}, true, 1, {"a.bin.from-0a.bsdiff"}, {}, 30},
        {"one stale, but no index to take a delta from",
         {Stale(900, 0x0a), Kept()},
         false,
         1,
         {},
         {"a.bin: no index"},
         1000},
        {"one stale of a size no delta starts from",
         {Stale(901), Kept()},
         true,
         1,
         {},
         {"a.bin: the copy here (901 bytes) is no delta's base"},
         1000},
        {"one stale whose hash is no delta's base",
         {Kept(), Stale(1900, 0x0d)},
         true,
         1,
         {},
         {"b.bin: the copy here (SHA-256 " + Sha256Hex(Hash(0x0d)) + ") is no delta's base"},
         2000},
        {"the second of two bases for a file", {Kept(), Stale(1900, 0x0c)}, true, 1, {"b.bin.from-0c.bsdiff"}, {}, 50},
        {"a stale copy of a base's size left unhashed",
         {Stale(900), Kept()},
         true,
         1,
         {},
         {"a.bin: the copy here cannot be read"},
         1000},
        {"a copy that cannot be read",
         {Unreadable(), Kept()},
         true,
         1,
         {},
         {"a.bin: the copy here cannot be read"},
         1000},
        {"a delta each, in the manifest's order",
         {Stale(900, 0x0a), Stale(1900, 0x0b)},
         true,
         0,
         {"a.bin.from-0a.bsdiff", "b.bin.from-0b.bsdiff"},
         {},
         70},
        {"one by delta, one whole",
         {Missing(), Stale(1900, 0x0b)},
         true,
         0,
         {"b.bin.from-0b.bsdiff"},
         {"a.bin: no copy here to apply a delta to"},
         1040},
    };
    // Declared outside the loop because each plan's steps point into these two objects.
    const Manifest manifest = TwoFiles();
    const DeltaIndex index = Offers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FetchPlan plan = PlanFetch(manifest, c.here, c.indexed ? &index : nullptr, "no index");
        EXPECT_EQ(plan.kept, c.kept);
        std::vector<std::string> deltas;
        for (const FetchStep& step : plan.deltas) {
            // ASSERT, since the lines below dereference the delta; a failure here ends the whole
            // test, not just this case.
            ASSERT_NE(step.delta, nullptr);
            EXPECT_EQ(step.delta->target, step.entry->name);
            deltas.push_back(step.delta->deltaName);
        }
        EXPECT_EQ(deltas, c.deltas);
        std::vector<std::string> whole;
        for (const FetchStep& step : plan.whole) {
            EXPECT_EQ(step.delta, nullptr);
            // Joined into one string so that a single comparison covers which files come whole,
            // their order and the reason for each.
            whole.push_back(step.entry->name + ": " + step.reason);
        }
        EXPECT_EQ(whole, c.whole);
        EXPECT_EQ(plan.bytesToFetch, c.bytes);
        // Something is lacking exactly when fewer files are kept than listed: a single Kept fact
        // gives 1 < 2, true; two give 2 < 2, false.
        EXPECT_EQ(LacksAny(manifest, c.here), c.kept < manifest.files.size());
    }
}

TEST(PlanFetch, NoDeltaOfferedForAFileComesWholeWhateverIsHere) {
    Manifest manifest = TwoFiles();
    // Its copy below has the size and hash of a.bin's base, so a choice that ignored the delta's
    // target would wrongly take a.bin's delta.
    manifest.files.push_back({"c.bin", 10, Hash(0xc1)});
    const DeltaIndex index = Offers();
    const FetchPlan plan = PlanFetch(manifest, {Kept(), Kept(), Stale(900, 0x0a)}, &index, "no index");
    ASSERT_EQ(plan.whole.size(), 1u);
    EXPECT_EQ(plan.whole[0].entry->name, "c.bin");
    EXPECT_EQ(plan.whole[0].reason, "the delta index offers none for it");
    EXPECT_FALSE(DeltaOffered(index, manifest.files[2]));
}

// How far a copy here is worth looking at: its hash only for a size some delta of that file
// starts from.
TEST(PlanFetch, ACopyIsHashedOnlyAtASizeADeltaStartsFrom) {
    const Manifest manifest = TwoFiles();
    const DeltaIndex index = Offers();
    // The sizes are crossed on purpose: 1900 is a base size for b.bin but not for a.bin, and 900
    // the reverse.
    const struct {
        std::size_t file;
        uint64_t size;
        bool starts;
    } cases[] = {
        {0, 900, true}, {0, 1900, false}, {1, 1900, true}, {1, 900, false}, {0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(manifest.files[c.file].name + " at " + std::to_string(c.size));
        // Expected in every row, even where no delta starts from the size: this question depends
        // on the file alone.
        EXPECT_TRUE(DeltaOffered(index, manifest.files[c.file]));
        EXPECT_EQ(DeltaStartsFrom(index, manifest.files[c.file], c.size), c.starts);
    }
}

}  // namespace
}  // namespace mivora
