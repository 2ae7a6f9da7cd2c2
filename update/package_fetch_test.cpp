/*
 * Runs the two selection functions on in-memory listings and manifests, with no server or folder
 * involved. Results are positions in the listing, so each expected list is read against its own
 * row's names; a set of names stands in for the comparison with local copies.
 */
#include "update/package_fetch.h"

#include <gtest/gtest.h>

#include <set>

namespace mivora {
namespace {

// Pass the names in byte order, capitals before small letters, because the lookup of a listed name
// starts with a binary search. The version, size and empty digest are fillers that
// PackageFilesToFetch itself does not look at.
Manifest ManifestOf(std::initializer_list<const char*> names) {
    Manifest manifest{7, {}};
    for (const char* name : names) manifest.files.push_back({name, 1, {}});
    return manifest;
}

TEST(PackageFetchTest, HeadFilesComeInTheirOwnOrderWhateverTheListing) {
    struct Case {
        std::vector<std::wstring> listing;
        std::vector<std::size_t> want;
    };
    // Positions follow the order of the head names, not of the listing: in the second row the
    // manifest sits at 2 and its signature at 0, hence {2, 0}.
    const Case cases[] = {
        {{L"Data.bin", L"Upgrade.manifest", L"Upgrade.manifest.sig", L"Upgrader.exe"}, {1, 2}},
        {{L"Upgrade.manifest.sig", L"Upgrader.exe", L"Upgrade.manifest"}, {2, 0}},
        {{L"UPGRADE.MANIFEST", L"upgrade.manifest.SIG"}, {0, 1}},  // Windows takes them for the same files
        {{L"Upgrader.exe", L"Upgrade.manifest.sig"}, {1}},         // an absent head file is left out
        {{L"Upgrade.manifest.bak", L"Upgrade.manifest.sig.old", L"xUpgrade.manifest"}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HeadFilesListed(c.listing), c.want) << c.listing.size() << " names";
    }
}

TEST(PackageFetchTest, OnlyListedFilesThatDoNotMatchAreFetchedInTheServersOrder) {
    const Manifest manifest = ManifestOf({"A.dll", "Upgrader.exe", "b.txt", "c.bin"});
    struct Case {
        const char* what;
        std::vector<std::wstring> listing;
        std::set<std::string> matching;  // names whose local copy matches
        bool complete;
        std::vector<std::size_t> fetch;
        std::size_t kept;
    };
    // In the row with a name listed twice, position 1 resolves to the same entry as position 0 and
    // is skipped, which leaves 0, 2, 3 and 4.
    const Case cases[] = {
        {"nothing kept",
         {L"Upgrade.manifest", L"A.dll", L"Upgrader.exe", L"b.txt", L"c.bin"},
         {},
         true,
         {1, 2, 3, 4},
         0},
        {"one changed",
         {L"c.bin", L"b.txt", L"Upgrader.exe", L"A.dll"},
         {"A.dll", "Upgrader.exe", "c.bin"},
         true,
         {1},
         3},
        {"all kept",
         {L"A.dll", L"Upgrader.exe", L"b.txt", L"c.bin"},
         {"A.dll", "Upgrader.exe", "b.txt", "c.bin"},
         true,
         {},
         4},
        {"unlisted files on the server are never fetched",
         {L"A.dll", L"extra.exe", L"Upgrader.exe", L"b.txt", L"c.bin", L"Upgrade.manifest.sig"},
         {"b.txt"},
         true,
         {0, 2, 4},
         1},
        {"other letter case on the server",
         {L"a.DLL", L"UPGRADER.EXE", L"B.txt", L"c.bin"},
         {"c.bin"},
         true,
         {0, 1, 2},
         1},
        {"one name listed twice is fetched once",
         {L"A.dll", L"a.dll", L"Upgrader.exe", L"b.txt", L"c.bin"},
         {},
         true,
         {0, 2, 3, 4},
         0},
        {"a listed file missing on the server", {L"A.dll", L"Upgrader.exe", L"c.bin"}, {}, false, {}, 0},
        {"missing even though kept", {L"A.dll", L"Upgrader.exe", L"c.bin"}, {"b.txt"}, false, {}, 0},
        {"empty listing", {}, {}, false, {}, 0},
    };
    for (const Case& c : cases) {
        // Both outputs start with a stale 99, so the rows also show that they are reset, even when
        // the answer is false.
        std::vector<std::size_t> fetch{99};
        std::size_t kept = 99;
        // The callback receives the manifest's entry, so the matching set uses the manifest's
        // spelling even where the server's differs. It is not asked until every manifest name has
        // been found in the listing, which is why a kept but unlisted b.txt leaves the count at 0.
        const bool complete = PackageFilesToFetch(
            c.listing, manifest, [&](const ManifestEntry& entry) { return c.matching.count(entry.name) > 0; }, fetch,
            kept);
        EXPECT_EQ(complete, c.complete) << c.what;
        EXPECT_EQ(fetch, c.fetch) << c.what;
        EXPECT_EQ(kept, c.kept) << c.what;
    }
}

}  // namespace
}  // namespace mivora
