// A delta's way from the index to a kept file: the base chosen by size and SHA-256 and held, the
// fetched delta checked against the index, the result written, hashed and kept only when it is the
// manifest's file. The delta is Debian's bsdiff's, made at build time (see upgrade/CMakeLists.txt).
#include "upgrade/delta_fetch_win.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/crypto_win.h"
#include "platform/file_win.h"
#include "platform/system_win.h"
#include "platform/test_files_win.h"
#include "upgrade/held_files_win.h"
#include "wire/delta_index.h"
#include "wire/manifest.h"

namespace mivora {
namespace {

const std::wstring kFixtures = Utf8ToWide(MIVORA_PACKAGE_FIXTURES) + L"\\delta\\";

// Writes `byte` at `offset` of the file from a Linux process, which Wine's sharing rules do not bind
// (no Windows process can write a file the road holds), and waits, bounded, for it to have done so:
// Wine starts a Linux program for CreateProcess but gives no handle to wait on, so the program
// leaves a mark when it is done.
bool WriteByteFromLinux(const std::wstring& path, uint64_t offset, char byte) {
    using UnixFileName = char*(CDECL*)(const wchar_t*);
    const auto unixFileName = reinterpret_cast<UnixFileName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixFileName) return false;  // not under Wine
    char* name = unixFileName(path.c_str());
    if (!name) return false;
    const std::string unixPath = name;
    HeapFree(GetProcessHeap(), 0, name);
    const std::wstring mark = path + L".written";
    DeleteFileW(mark.c_str());
    std::wstring command = L"sh -c \"printf " + std::wstring(1, static_cast<wchar_t>(byte)) +
                           L" | dd of=\\\"$0\\\" bs=1 seek=" + std::to_wstring(offset) +
                           L" conv=notrunc 2>/dev/null && : > \\\"$0.written\\\"\" \"" + Utf8ToWide(unixPath) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    // Handles of no use under Wine for a Linux program, closed all the same.
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
    for (int waited = 0; waited < 1000; ++waited) {  // at most 20 s
        if (GetFileAttributesW(mark.c_str()) != INVALID_FILE_ATTRIBUTES) return DeleteFileW(mark.c_str()) != FALSE;
        Sleep(20);
    }
    return false;
}

class DeltaFetchTest : public ::testing::Test {
public:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1] = {};
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        static int counter = 0;
        m_dir = std::wstring(temp) + L"mivora-delta-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++counter) + L"\\";
        ASSERT_TRUE(CreateDirectoryW(m_dir.c_str(), nullptr)) << GetLastError();
        ASSERT_TRUE(AcquireVerifyProvider(m_provider));
        m_base = ReadWholeFile(kFixtures + L"base.bin");
        m_new = ReadWholeFile(kFixtures + L"new.bin");
        m_patch = ReadWholeFile(kFixtures + L"new.bsdiff");
        ASSERT_FALSE(m_base.empty());
        ASSERT_FALSE(m_patch.empty()) << "was the delta fixture built?";
        ASSERT_NE(m_base, m_new);
        ASSERT_LT(m_patch.size(), m_new.size() / 4) << "a one-block change should make a small delta";

        m_target.name = "data.bin";
        m_target.size = m_new.size();
        m_target.sha256 = Digest(m_new);
        DeltaEntry delta;
        delta.target = m_target.name;
        delta.baseSize = m_base.size();
        delta.baseSha256 = Digest(m_base);
        delta.deltaSize = m_patch.size();
        delta.deltaSha256 = Digest(m_patch);
        delta.deltaName = "data.bin.from-6.bsdiff";
        m_index.version = 7;
        m_index.deltas.push_back(delta);
    }

    void TearDown() override {
        for (const wchar_t* name : {L"data.bin", L"data.bin.new", L"patch.bsdiff"}) DeleteFileW((m_dir + name).c_str());
        EXPECT_TRUE(RemoveDirectoryW(m_dir.c_str())) << "temporary folder left behind";
    }

    Sha256Digest Digest(const std::string& bytes) {
        EXPECT_TRUE(WriteWholeFile(m_dir + L"digest.tmp", bytes));
        Sha256Digest digest{};
        uint64_t size = 0;
        EXPECT_TRUE(Sha256File(m_provider.get(), m_dir + L"digest.tmp", digest, size));
        DeleteFileW((m_dir + L"digest.tmp").c_str());
        return digest;
    }

    // The copy `baseFixture` as data.bin and the delta `patchFixture` as patch.bsdiff, which `index`
    // is made to offer, planned as the fetch plans it: the check of the folder (which holds a stale
    // copy it hashed), then the look at the copy as a delta's base. `index` must outlive `plan`.
    void PlanAsTheFetchDoes(const wchar_t* baseFixture, const wchar_t* patchFixture, std::string& base,
                            DeltaIndex& index, HeldFiles& held, PlannedDelta& plan) {
        base = ReadWholeFile(kFixtures + baseFixture);
        const std::string patch = ReadWholeFile(kFixtures + patchFixture);
        ASSERT_FALSE(patch.empty()) << "was the delta fixture built?";
        index = m_index;
        index.deltas[0].baseSize = base.size();
        index.deltas[0].baseSha256 = Digest(base);
        index.deltas[0].deltaSize = patch.size();
        index.deltas[0].deltaSha256 = Digest(patch);
        ASSERT_TRUE(WriteWholeFile(m_dir + L"data.bin", base));
        ASSERT_TRUE(WriteWholeFile(m_dir + L"patch.bsdiff", patch));
        EXPECT_FALSE(FileMatchesEntry(m_provider.get(), m_dir + L"data.bin", m_target, &held, true));
        CopyHere copy;
        std::string reason;
        LookAtBase(m_provider.get(), index, m_target, m_dir + L"data.bin", copy, held, plan.base);
        plan.target = &m_target;
        plan.delta = ChooseDelta(index, m_target, copy, reason);
        ASSERT_NE(plan.delta, nullptr) << reason;
    }

    std::wstring m_dir;
    CryptProvider m_provider;
    std::string m_base;
    std::string m_new;
    std::string m_patch;
    ManifestEntry m_target;
    DeltaIndex m_index;
};

// One case per way the delta path can end: the file made, or why it is fetched whole after all.
TEST_F(DeltaFetchTest, ADeltaIsKeptOnlyWhenItsResultIsTheManifestsFile) {
    struct Case {
        const char* what;
        std::function<void(std::string& base, std::string& patch, ManifestEntry& target, DeltaIndex& index)> change;
        bool planned;
        bool applied;
        const char* reason;
    };
    const Case cases[] = {
        {"the old copy and a good delta", [](std::string&, std::string&, ManifestEntry&, DeltaIndex&) {}, true, true,
         ""},
        {"no copy here", [](std::string& base, std::string&, ManifestEntry&, DeltaIndex&) { base = "<none>"; }, false,
         false, "no copy here"},
        {"a copy of another size",
         [](std::string& base, std::string&, ManifestEntry&, DeltaIndex&) { base.push_back('x'); }, false, false,
         "is no delta's base"},
        {"a copy of the same size changed on disk",
         [](std::string& base, std::string&, ManifestEntry&, DeltaIndex&) { base[base.size() / 3] ^= 1; }, false, false,
         "is no delta's base"},
        {"no delta offered for the file",
         [](std::string&, std::string&, ManifestEntry&, DeltaIndex& index) { index.deltas[0].target = "other.bin"; },
         false, false, "offers none"},
        {"a corrupt delta", [](std::string&, std::string& patch, ManifestEntry&, DeltaIndex&) { patch[40] ^= 0x55; },
         true, false, "not the one the index names"},
        {"a delta cut short",
         [](std::string&, std::string& patch, ManifestEntry&, DeltaIndex&) { patch.resize(patch.size() - 10); }, true,
         false, "not the one the index names"},
        {"a result other than the manifest's",
         [](std::string&, std::string&, ManifestEntry& target, DeltaIndex&) { target.sha256[0] ^= 1; }, true, false,
         "not the manifest's file"},
        {"a delta for a file of another size",
         [](std::string&, std::string&, ManifestEntry& target, DeltaIndex&) { target.size += 1; }, true, false,
         "wrong size"},
    };
    for (const Case& c : cases) {
        std::string base = m_base;
        std::string patch = m_patch;
        ManifestEntry target = m_target;
        DeltaIndex index = m_index;
        c.change(base, patch, target, index);
        if (index.deltas[0].target == m_target.name) index.deltas[0].target = target.name;
        if (base != "<none>") {
            ASSERT_TRUE(WriteWholeFile(m_dir + L"data.bin", base));
        }
        ASSERT_TRUE(WriteWholeFile(m_dir + L"patch.bsdiff", patch));

        PlannedDelta plan;
        std::string reason;
        CopyHere copy;
        HeldFiles held;
        LookAtBase(m_provider.get(), index, target, m_dir + L"data.bin", copy, held, plan.base);
        plan.target = &target;
        plan.delta = ChooseDelta(index, target, copy, reason);
        const bool planned = plan.delta != nullptr;
        // As the fetch does, a base no delta was chosen for is let go at once.
        if (!planned) plan.base.reset();
        EXPECT_EQ(planned, c.planned) << c.what << ": " << reason;
        if (planned) {
            // The base cannot change between its hash and the end of the apply.
            EXPECT_FALSE(WriteWholeFile(m_dir + L"data.bin", "forged")) << c.what;
            const bool applied =
                ApplyPlannedDelta(m_provider.get(), plan, m_dir + L"patch.bsdiff", m_dir + L"data.bin.new", reason);
            EXPECT_EQ(applied, c.applied) << c.what << ": " << reason;
            EXPECT_EQ(static_cast<bool>(plan.result), c.applied) << c.what << ": a kept result stays open";
            plan.result.reset();
            bool opened = false;
            const std::string made = ReadWholeFile(m_dir + L"data.bin.new", &opened);
            EXPECT_EQ(opened, c.applied) << c.what << ": a refused result must not stay";
            if (c.applied) {
                EXPECT_TRUE(made == m_new) << c.what;
            }
            // Let go once the apply is over.
            EXPECT_TRUE(WriteWholeFile(m_dir + L"data.bin", base)) << c.what;
        }
        if (!c.applied) {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
        }
        DeleteFileW((m_dir + L"data.bin").c_str());
        DeleteFileW((m_dir + L"data.bin.new").c_str());
    }
}

// The road's reads, counted through its adapters: a copy here is hashed once (by the check, when it
// reads a copy of the new file's size anyway, or else by the look at it as a base), read by the
// apply no more than once, and the result, hashed as it is written, is never read again: the final
// check takes it as written.
TEST_F(DeltaFetchTest, TheBaseIsHashedOnceAndTheResultIsNeverReadAgain) {
    struct Case {
        const char* what;
        const wchar_t* base;
        const wchar_t* patch;
    };
    const Case cases[] = {
        {"a base of another size than the new file, which the check does not read", L"base.bin", L"new.bsdiff"},
        {"a base of the new file's size, which the check hashes", L"same.bin", L"same.bsdiff"},
    };
    const std::wstring path = m_dir + L"data.bin";
    const std::wstring out = m_dir + L"data.bin.new";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string base;
        DeltaIndex index;
        {
            HeldFiles held;
            PlannedDelta plan;
            std::string reason;
            ASSERT_NO_FATAL_FAILURE(PlanAsTheFetchDoes(c.base, c.patch, base, index, held, plan));
            ASSERT_EQ(base.size() == m_new.size(), c.base == std::wstring(L"same.bin"));
            ASSERT_TRUE(ApplyPlannedDelta(m_provider.get(), plan, m_dir + L"patch.bsdiff", out, reason)) << reason;
            // No other process can write it, nor move or delete it, from its write to its hold.
            EXPECT_FALSE(WriteWholeFile(out, "forged"));
            ASSERT_TRUE(RenameOpenFile(plan.result.get(), path)) << GetLastError();
            EXPECT_FALSE(WriteWholeFile(path, "forged"));
            ASSERT_TRUE(HoldAppliedResult(plan, path, held));
            EXPECT_FALSE(WriteWholeFile(path, "forged"));
            EXPECT_FALSE(DeleteFileW(path.c_str()));
            // The final check.
            EXPECT_TRUE(FileMatchesEntry(m_provider.get(), path, m_target, &held));
            EXPECT_EQ(held.BytesHashed(), base.size()) << "the base hashed once, the result never read again";
            EXPECT_GT(plan.baseBytesRead, 0u);
            EXPECT_LE(plan.baseBytesRead, base.size()) << "the apply reads the base no more than once";
        }
        EXPECT_TRUE(ReadWholeFile(path) == m_new);
        DeleteFileW(path.c_str());
        DeleteFileW(out.c_str());
    }
}

// Nothing is trusted that was not read: a process that sharing does not stop (a Linux one under Wine)
// changes the base after its hash was taken and before the apply reads it. The result then is not
// the manifest's file, and the file is to come whole, whichever of the road's looks took the hash.
TEST_F(DeltaFetchTest, ABaseChangedAfterItsHashIsCaught) {
    struct Case {
        const char* what;
        const wchar_t* base;
        const wchar_t* patch;
    };
    const Case cases[] = {
        {"hashed as a delta's base", L"base.bin", L"new.bsdiff"},
        {"hashed by the check", L"same.bin", L"same.bsdiff"},
    };
    const std::wstring path = m_dir + L"data.bin";
    const std::wstring out = m_dir + L"data.bin.new";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string base;
        DeltaIndex index;
        {
            HeldFiles held;
            PlannedDelta plan;
            std::string reason;
            ASSERT_NO_FATAL_FAILURE(PlanAsTheFetchDoes(c.base, c.patch, base, index, held, plan));
            // A Windows process cannot; a Linux one can.
            EXPECT_FALSE(WriteWholeFile(path, "forged"));
            const uint64_t middle = base.size() / 2;
            ASSERT_NE(base[middle], 'Z');
            ASSERT_TRUE(WriteByteFromLinux(path, middle, 'Z'));
            EXPECT_FALSE(ApplyPlannedDelta(m_provider.get(), plan, m_dir + L"patch.bsdiff", out, reason));
            EXPECT_NE(reason.find("not the manifest's file"), std::string::npos) << reason;
            bool opened = true;
            ReadWholeFile(out, &opened);
            EXPECT_FALSE(opened) << "a refused result must not stay";
        }
        std::string changed = base;
        changed[base.size() / 2] = 'Z';
        EXPECT_TRUE(ReadWholeFile(path) == changed) << "the Linux process's write is what the apply read";
        DeleteFileW(path.c_str());
        DeleteFileW(out.c_str());
    }
}

}  // namespace
}  // namespace mivora
