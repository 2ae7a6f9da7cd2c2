/*
 * Table-driven gtest checks of the plain helpers behind the FTP download: path joining, the place
 * of partial files, the copy step arithmetic, the error box text and the file name rule. Apart
 * from the short test of size narrowing, each test runs a table of inputs through the functions
 * and compares the results with expected values written out in the row. Nothing here touches the
 * disk or a server, and the tests share no state, so they can run in any order. EXPECT rather than
 * ASSERT lets a loop go on after a mismatch, so one run reports all failing rows.
 */
#include "ftp/transfer_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

namespace mivora {
namespace {

// One dir and name pair with both expected results, so that a row shows where the remote and local
// rules differ for the same input.
struct JoinCase {
    const wchar_t* dir;
    const wchar_t* name;
    const wchar_t* remote;
    const wchar_t* local;
};

TEST(TransferPlanPaths, JoinsWithOneSeparator) {
    // The remote join knows only "/" as a separator, the local one both "\" and "/". So
    // "/Upgrader/" gains nothing in either, while "C:\Mivora\Patch\" still gets a "/" in the
    // remote form. An empty dir does not count as ending in a separator, so one is added.
    const JoinCase cases[] = {
        {L"/Upgrader", L"a.dll", L"/Upgrader/a.dll", L"/Upgrader\\a.dll"},
        {L"/Upgrader/", L"a.dll", L"/Upgrader/a.dll", L"/Upgrader/a.dll"},
        {L"", L"a.dll", L"/a.dll", L"\\a.dll"},
        {L"/", L"a.dll", L"/a.dll", L"/a.dll"},
        {L"C:\\Mivora\\Patch", L"b.exe", L"C:\\Mivora\\Patch/b.exe", L"C:\\Mivora\\Patch\\b.exe"},
        {L"C:\\Mivora\\Patch\\", L"b.exe", L"C:\\Mivora\\Patch\\/b.exe", L"C:\\Mivora\\Patch\\b.exe"},
        {L"Patch", L"", L"Patch/", L"Patch\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "dir \"" << c.dir << "\" name \"" << c.name << "\"");
        EXPECT_EQ(JoinRemotePath(c.dir, c.name), c.remote);
        EXPECT_EQ(JoinLocalPath(c.dir, c.name), c.local);
    }
}

// Only the last separator, of either kind, splits folder from name, and the partial path is always
// rejoined with "\", hence the mixed separators in the "Z:/" row. A bare name has an empty folder,
// which leaves ".partial" alone.
TEST(TransferPlanPaths, PartialFileLivesBesideTheFilesFolder) {
    const std::tuple<const wchar_t*, const wchar_t*, const wchar_t*> cases[] = {
        {L"C:\\Mivora\\Patch\\a.dll", L"C:\\Mivora\\Patch.partial", L"C:\\Mivora\\Patch.partial\\a.dll"},
        {L"Z:/tmp/Patch/Upgrader.exe", L"Z:/tmp/Patch.partial", L"Z:/tmp/Patch.partial\\Upgrader.exe"},
        {L"a.dll", L".partial", L".partial\\a.dll"},
    };
    for (const auto& [path, folder, partial] : cases) {
        SCOPED_TRACE(testing::Message() << path);
        EXPECT_EQ(PartialFolderOf(path), folder);
        EXPECT_EQ(PartialPathOf(path), partial);
    }
}

// The pattern is made by JoinRemotePath with "*.*" as the name, so the rules for a trailing "/"
// and an empty dir must hold here too.
TEST(TransferPlanPaths, SearchPatternListsEveryFileOfTheFolder) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"/Upgrader", L"/Upgrader/*.*"},       {L"/Upgrader/", L"/Upgrader/*.*"}, {L"", L"/*.*"}, {L"/", L"/*.*"},
        {L"Upgrader/Sub", L"Upgrader/Sub/*.*"},
    };
    for (const auto& [dir, pattern] : cases) {
        EXPECT_EQ(FtpSearchPattern(dir), pattern) << "dir \"" << dir << "\"";
    }
}

// The size is 64 bits wide because a row starts from the listing's value, which goes through
// LowSizeBits before it is planned.
struct PlanCase {
    uint64_t listedSize;
    uint32_t chunk;
    uint32_t loopSteps;
    uint32_t finalStep;
};

TEST(TransferPlanCopy, StepsAddUpToTheSize) {
    // For 10050 the chunk is 100, the loop takes 10049 / 100 = 100 steps and 50 bytes remain. For
    // 200 the chunk is 2 and 199 / 2 = 99 steps leave 2: taking size - 1 keeps an exact multiple
    // from ending in an empty read. The rows at 99 and 100 sit on either side of the change from a
    // single read to a loop.
    const PlanCase cases[] = {
        {0, 0, 0, 0},
        {1, 0, 0, 1},
        {50, 0, 0, 50},
        {99, 0, 0, 99},
        {100, 1, 99, 1},
        {101, 1, 100, 1},
        {199, 1, 198, 1},
        {200, 2, 99, 2},
        {1000, 10, 99, 10},
        {1050, 10, 104, 10},
        {10050, 100, 100, 50},
        {300000, 3000, 99, 3000},
        {(uint64_t{1} << 32) + 1000, 10, 99, 10},  // only the low 32 bits of a listed size count
        {0xFFFFFFFFu, 42949672, 100, 95},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "listed size " << c.listedSize);
        const uint32_t size = LowSizeBits(c.listedSize);
        const CopyPlan plan = PlanCopy(size);
        EXPECT_EQ(plan.chunk, c.chunk);
        EXPECT_EQ(plan.loopSteps, c.loopSteps);
        EXPECT_EQ(plan.finalStep, c.finalStep);
        // Widened to 64 bits so that a wrong plan cannot wrap round and match the size by chance.
        EXPECT_EQ(uint64_t{plan.loopSteps} * plan.chunk + plan.finalStep, size);
        // Size 0 is left out because its plan has no bytes to read at all.
        if (size > 0) {
            EXPECT_GT(plan.finalStep, 0u) << "a copy never ends with an empty read";
        }
    }
}

// The cast keeps the size modulo 2^32: exactly 4 GiB becomes 0, while the largest 32-bit value
// passes unchanged.
TEST(TransferPlanCopy, LowSizeBitsDropsTheHighWord) {
    EXPECT_EQ(LowSizeBits((uint64_t{1} << 32) + 1000), 1000u);
    EXPECT_EQ(LowSizeBits(uint64_t{1} << 32), 0u);
    EXPECT_EQ(LowSizeBits(0xFFFFFFFFu), 0xFFFFFFFFu);
}

struct MessageCase {
    int cause;
    const wchar_t* text;
};

TEST(TransferPlanMessages, EveryCauseHasItsText) {
    // Causes are plain numbers here, so the rows pin the order of the description table, which is
    // indexed by cause - 1. The rows 0, 15 and -1 lie outside its range: they get the fallback
    // text but still show their own number.
    const MessageCase cases[] = {
        {1, L"An unspecified error occurred.   ( 1 )"},
        {2, L"The file could not be located.   ( 2 )"},
        {3, L"All or part of the path is invalid.   ( 3 )"},
        {4, L"The permitted number of open files was exceeded.   ( 4 )"},
        {5, L"The file could not be accessed.   ( 5 )"},
        {6, L"There was an attempt to use an invalid file handle.   ( 6 )"},
        {7, L"The current working directory cannot be removed.   ( 7 )"},
        {8, L"There are no more directory entries.   ( 8 )"},
        {9, L"There was an error trying to set the file pointer.   ( 9 )"},
        {10, L"There was a hardware error.   ( 10 )"},
        {11, L"SHARE.EXE was not loaded, or a shared region was locked.   ( 11 )"},
        {12, L"There was an attempt to lock a region that was already locked.   ( 12 )"},
        {13, L"The disk is full.   ( 13 )"},
        {14, L"The end of file was reached.   ( 14 )"},
        {0, L"DAVE - Can't Find Error Description.   ( 0 )"},
        {15, L"DAVE - Can't Find Error Description.   ( 15 )"},
        {-1, L"DAVE - Can't Find Error Description.   ( -1 )"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatFileErrorMessage(c.cause), c.text) << "cause " << c.cause;
    }
}

// A sample of the mapping: several codes may share a cause, as 39 and 112 do, and a code absent
// from the table, such as 0 or 87, falls back to kCauseGeneric.
TEST(TransferPlanMessages, Win32ErrorsMapToCauses) {
    const std::pair<uint32_t, int> cases[] = {
        {2, kCauseFileNotFound},                            // ERROR_FILE_NOT_FOUND
        {3, kCauseBadPath},                                 // ERROR_PATH_NOT_FOUND
        {123, kCauseBadPath},                               // ERROR_INVALID_NAME
        {4, kCauseTooManyOpenFiles},                        // ERROR_TOO_MANY_OPEN_FILES
        {5, kCauseAccessDenied},                            // ERROR_ACCESS_DENIED
        {6, kCauseInvalidFile},                             // ERROR_INVALID_HANDLE
        {32, kCauseSharingViolation},                       // ERROR_SHARING_VIOLATION
        {33, kCauseLockViolation},                          // ERROR_LOCK_VIOLATION
        {112, kCauseDiskFull},                              // ERROR_DISK_FULL
        {39, kCauseDiskFull},                               // ERROR_HANDLE_DISK_FULL
        {38, kCauseEndOfFile},                              // ERROR_HANDLE_EOF
        {31, kCauseHardIO},                                 // ERROR_GEN_FAILURE
        {0, kCauseGeneric},           {87, kCauseGeneric},  // ERROR_INVALID_PARAMETER
        {0xFFFFFFFFu, kCauseGeneric},
    };
    for (const auto& [win32Error, cause] : cases) {
        EXPECT_EQ(FileErrorCauseFromWin32(win32Error), cause) << "Win32 error " << win32Error;
    }
}

}  // namespace
}  // namespace mivora

namespace mivora {
namespace {

// The wide overload refuses characters outside 0x20 to 0x7E before narrowing, then leaves the rest
// to the manifest's rule. Without that first check U+0100 would lose its high bits when narrowed
// to a char. A blank is within the range, so it is the manifest's rule that refuses it.
TEST(TransferPlanTest, OnlyPlainNamesReachTheLocalDisk) {
    struct Case {
        const wchar_t* name;
        bool plain;
    };
    // The accepted rows include near misses: "..data" only starts with dots, and "con1.txt" and
    // "COM0" only resemble device names.
    const Case cases[] = {
        {L"Upgrader.exe", true},
        {L"..data", true},
        {L"con1.txt", true},
        {L"COM0", true},
        {L"a~!#$%&'()+,;=@[]^_`{}", true},
        {L"", false},
        {L".", false},
        {L"..", false},
        {L"..\\evil.exe", false},
        {L"../evil.exe", false},
        {L"sub/file", false},
        {L"C:evil.exe", false},
        {L"file.txt:stream", false},
        {L"tab\there", false},
        {L"\\\\server\\share", false},
        // What Windows would turn into another file or a device.
        {L"CON", false},
        {L"nul", false},
        {L"COM1", false},
        {L"LPT1.txt", false},
        {L"Upgrader.exe.", false},
        {L"Upgrader.exe ", false},
        {L" Upgrader.exe", false},
        // What Windows refuses, and what cannot cross the FTP listing intact.
        {L"a<b", false},
        {L"a>b", false},
        {L"a\"b", false},
        {L"a|b", false},
        {L"a?b", false},
        {L"a*b", false},
        {L"Data file.bin", false},
        {L"\u00dcn\u00efcode.txt", false},
        {L"\ud55c\uae00.txt", false},
        {L"a\u0100", false},
        {L"a\x7f", false},
        {L"c1\x80", false},
        {L"c1\x9f", false},
        {L"nbsp\xa0", false},
    };
    // A failure prints the length of the name, not its text; several rows share a length, so the
    // expected value helps to tell them apart.
    for (const Case& c : cases) EXPECT_EQ(IsPlainFileName(c.name), c.plain) << std::wstring(c.name).size();
}

}  // namespace
}  // namespace mivora
