/*
 * Checks how one row of the release table, held as text with NULL as a null pointer, becomes a
 * product number and a Release, and which rows are refused with an error naming the column.
 * GoodRow fills columns 0 to 12 and RampRow lays columns 13 to 23 over it; the mirror test sets
 * its own from 24 on. Refusal cases spoil a single column of an accepted row, so the error can be
 * tied to it. Columns are addressed by number, so a change in their order has to be followed here.
 */
#include "server/core/release_row.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mivora {
namespace {

// A row as the server's own schema admits it, with a fallback.
ReleaseRowText GoodRow() {
    // Columns 8 to 12 hold the fallback; the later ones stay unset, which reads as no ramp, no
    // mirror list and no folder. The testers stand out of order, so a reading that kept the text's
    // order would fail the {7, 1042} expected below.
    return {"16", "516", "7", "16", "192.0.2.10", "2121", "5", "{1042,7}", "515", "6", "0", "192.0.2.9", "21"};
}

TEST(ReleaseRow, ReadsARowOfTheServersSchema) {
    std::uint8_t product = 0;
    Release release;
    std::string error;
    ASSERT_TRUE(ReadReleaseRow(GoodRow(), product, release, error)) << error;
    EXPECT_EQ(product, 16);
    EXPECT_EQ(release.upgradeVersion, 516);
    EXPECT_EQ(release.exampleVersion, 7);
    EXPECT_EQ(release.updateMode, 16);
    EXPECT_EQ(release.ftpAddress, (std::array<std::uint8_t, 4>{192, 0, 2, 10}));
    EXPECT_EQ(release.ftpPort, 2121);
    EXPECT_EQ(release.rolloutPercent, 5);
    EXPECT_EQ(release.testers, (std::vector<std::uint32_t>{7, 1042}));
    ASSERT_TRUE(release.fallback);
    EXPECT_EQ(release.fallback->upgradeVersion, 515);
    EXPECT_EQ(release.fallback->ftpAddress, (std::array<std::uint8_t, 4>{192, 0, 2, 9}));

    ReleaseRowText withoutFallback = GoodRow();
    // Every fallback column has to go, as a fallback with only some of them is refused. The
    // release still holds the fallback of the first read, so the check below also requires a read
    // to clear what an earlier one left.
    for (std::size_t column = 8; column < withoutFallback.size(); ++column) withoutFallback[column] = nullptr;
    ASSERT_TRUE(ReadReleaseRow(withoutFallback, product, release, error)) << error;
    EXPECT_FALSE(release.fallback);
}

// What a table made by hand can hold: each refused with product and column named, never wrapped.
TEST(ReleaseRow, RefusesWhatTheServerCannotServeNamingProductAndColumn) {
    struct Case {
        std::size_t column;
        const char* value;
        const char* errorMentions;
    };
    // Several values lie just past a type's range and would wrap into something plausible: 256 to
    // 0 in eight bits, 65536 to 0 in sixteen, 4294967296 to 0 in thirty-two. A product that cannot
    // be read leaves no number to name, so those errors open with "a release" instead of "product
    // 16".
    const Case cases[] = {
        {0, "-1", "a release: column product holds \"-1\""},
        {0, "256", "a release: column product holds \"256\""},
        {0, nullptr, "a release: column product holds NULL"},
        {1, "65536", "product 16: column upgrade_version holds \"65536\""},
        {2, "-3", "product 16: column example_version holds \"-3\""},
        {3, "300", "product 16: column update_mode holds \"300\""},
        {4, "2001:db8::1", "product 16: column ftp_address holds \"2001:db8::1\", expected a dotted IPv4 address"},
        {4, "10.0.0", "column ftp_address"},
        {4, "10.0.0.1.5", "column ftp_address"},
        {4, "10.0.0.256", "column ftp_address"},
        {5, "0", "product 16: column ftp_port holds \"0\""},
        {5, "70000", "column ftp_port"},
        {6, "-1", "product 16: column rollout_percent holds \"-1\", expected a percentage from 0 to 100"},
        {6, "101", "column rollout_percent holds \"101\""},
        {6, "255", "column rollout_percent holds \"255\""},
        {6, "5.5", "column rollout_percent"},
        {6, "", "column rollout_percent"},
        {7, "{0}", "product 16: column testers holds \"{0}\""},
        {7, "{-7}", "column testers"},
        {7, "{4294967296}", "column testers"},
        {7, "{1,NULL}", "column testers"},
        {7, "{1,,2}", "column testers"},
        {7, "{1", "column testers"},
        {7, nullptr, "column testers holds NULL"},
        // A fallback is whole or absent.
        {8, nullptr, "product 16: column fallback_upgrade_version holds NULL"},
        {11, "::1", "column fallback_ftp_address holds \"::1\""},
        {12, nullptr, "column fallback_ftp_port holds NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kReleaseColumns[c.column]) + " = " + (c.value ? c.value : "NULL"));
        ReleaseRowText row = GoodRow();
        row[c.column] = c.value;
        std::uint8_t product = 0;
        Release release;
        std::string error;
        EXPECT_FALSE(ReadReleaseRow(row, product, release, error));
        EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
    }
}

TEST(ReleaseRow, TestersReadSortedWithoutDuplicates) {
    struct Case {
        const char* text;
        std::vector<std::uint32_t> identifiers;
    };
    // Sorting is by number; sorted as text, 4294967295 would come first. The second 7 is dropped.
    const Case cases[] = {
        {"{}", {}},
        {"{7}", {7}},
        {"{90000,7,4294967295,7}", {7, 90000, 4294967295}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The leftover 99 shows that parsing replaces the contents: "{}" must give an empty
        // vector, not {99}.
        std::vector<std::uint32_t> read{99};
        ASSERT_TRUE(ParseIdentifierArray(c.text, read));
        EXPECT_EQ(read, c.identifiers);
    }
}

// The size a release's testers reach: 400,000 identifiers read back whole, the first, the last and
// every one between (the reading is one pass over the text, however long).
TEST(ReleaseRow, ReadsFourHundredThousandTesters) {
    std::string text = "{";
    // Written in falling order, so the result has to come out reversed. The largest, 400000 *
    // 10000 + 7 = 4000000007, still fits in 32 bits.
    for (std::uint32_t id = 400000; id >= 1; --id) {
        text += std::to_string(id * 10000u + 7);
        text += id > 1 ? "," : "}";
    }
    std::vector<std::uint32_t> read;
    ASSERT_TRUE(ParseIdentifierArray(text, read));
    ASSERT_EQ(read.size(), 400000u);
    for (std::uint32_t i = 0; i < read.size(); ++i) ASSERT_EQ(read[i], (i + 1) * 10000u + 7) << i;
}

}  // namespace
}  // namespace mivora

namespace mivora {
namespace {

ReleaseRowText RampRow() {
    ReleaseRowText row = GoodRow();
    const char* ramp[] = {"1700000000", "{1,5,20,50,100}", "86400", "300", "50", nullptr,
                          nullptr,      nullptr,           nullptr, "7",   "4"};
    // Overwrites columns 13 to 23. The four NULLs land on 18 to 21, which hold the halt and the
    // resume, so this ramp is neither halted nor resumed.
    for (std::size_t i = 0; i < 11; ++i) row[13 + i] = ramp[i];
    return row;
}

TEST(ReleaseRow, ReadsARampItsHaltAndItsResume) {
    std::uint8_t product = 0;
    Release release;
    std::string error;
    ASSERT_TRUE(ReadReleaseRow(GoodRow(), product, release, error)) << error;
    EXPECT_FALSE(release.ramp);
    ASSERT_TRUE(ReadReleaseRow(RampRow(), product, release, error)) << error;
    ASSERT_TRUE(release.ramp);
    EXPECT_EQ(release.ramp->steps, (std::vector<std::uint8_t>{1, 5, 20, 50, 100}));
    EXPECT_EQ(release.ramp->publishedAt, 1700000000);
    EXPECT_EQ(release.ramp->stepSeconds, 86400);
    EXPECT_EQ(release.ramp->haltAboveBasisPoints, 300u);
    EXPECT_EQ(release.ramp->haltMinReports, 50u);
    EXPECT_EQ(release.ramp->networkCap, 7u);
    EXPECT_EQ(release.ramp->minNetworks, 4u);
    EXPECT_FALSE(release.ramp->halted);
    EXPECT_FALSE(release.ramp->resumed);

    // Steps are counted from 0: halted step 1 is the 5 in {1,5,20,50,100}, and resumed step 0 is
    // the 1. A resume leaves the halt in place, so both flags read true.
    ReleaseRowText halted = RampRow();
    halted[18] = "1";
    halted[19] = "halted at 5 % by the maker";
    halted[20] = "1700090000";
    halted[21] = "0";
    ASSERT_TRUE(ReadReleaseRow(halted, product, release, error)) << error;
    EXPECT_TRUE(release.ramp->halted);
    EXPECT_EQ(release.ramp->haltedStep, 1u);
    EXPECT_EQ(release.ramp->haltReason, "halted at 5 % by the maker");
    EXPECT_TRUE(release.ramp->resumed);
    EXPECT_EQ(release.ramp->resumedAt, 1700090000);
    EXPECT_EQ(release.ramp->resumedStep, 0u);

    struct Case {
        std::size_t column;
        const char* value;
    };
    // Steps must rise strictly and stay within 1 to 100. With five steps the highest index is 4,
    // so a halted step of 5 is refused, and 10001 basis points is more than 100 %. The row with -1
    // in column 20 also lacks its resumed step, yet the error has to name column 20.
    for (const Case& c :
         {Case{14, "{}"}, Case{14, "{5,1}"}, Case{14, "{1,1}"}, Case{14, "{0,5}"}, Case{14, "{1,101}"}, Case{14, "1,5"},
          Case{13, nullptr}, Case{15, "0"}, Case{16, "10001"}, Case{17, nullptr}, Case{18, "5"}, Case{20, "-1"},
          Case{22, "0"}, Case{22, nullptr}, Case{22, "1000001"}, Case{23, "0"}, Case{23, "65537"}}) {
        ReleaseRowText row = RampRow();
        row[c.column] = c.value;
        EXPECT_FALSE(ReadReleaseRow(row, product, release, error)) << c.column;
        EXPECT_NE(error.find(kReleaseColumns[c.column]), std::string::npos) << error;
    }
    // A resume time needs the step it resumes at, and the error has to name the absent column.
    ReleaseRowText resumedWithoutStep = RampRow();
    resumedWithoutStep[20] = "1700090000";
    EXPECT_FALSE(ReadReleaseRow(resumedWithoutStep, product, release, error));
    EXPECT_NE(error.find("resumed_step"), std::string::npos) << error;
}

}  // namespace
}  // namespace mivora

namespace mivora {
namespace {

TEST(ReleaseRow, ReadsTheMirrorsAndFolderOfReleaseAndFallback) {
    const std::string m(64, 'a');
    const std::string s(64, 'b');
    const std::string c(64, 'c');
    ReleaseRowText row = GoodRow();
    // Each entry reads address:port=weight. The first is the row's own FTP server from columns 4
    // and 5; a list that begins otherwise is set aside, as the loop below shows.
    row[24] = "192.0.2.10:2121=1,192.0.2.11:21=3,198.51.100.7:21=2";
    row[25] = m.c_str();
    row[26] = s.c_str();
    row[27] = c.c_str();
    row[30] = "192.0.2.9:21=1,192.0.2.8:2121=4";
    row[31] = s.c_str();
    row[32] = m.c_str();
    std::uint8_t product = 0;
    Release release;
    std::string error;
    ASSERT_TRUE(ReadReleaseRow(row, product, release, error)) << error;
    EXPECT_EQ(release.mirrors,
              (std::vector<Mirror>{{{192, 0, 2, 10}, 2121, 1}, {{192, 0, 2, 11}, 21, 3}, {{198, 51, 100, 7}, 21, 2}}));
    EXPECT_EQ(release.folder.manifestSha256, m);
    EXPECT_EQ(release.folder.signatureSha256, s);
    EXPECT_EQ(release.folder.certificateSha256, c);
    EXPECT_EQ(release.folder.deltasSha256, "");
    ASSERT_TRUE(release.fallback);
    EXPECT_EQ(release.fallback->mirrors, (std::vector<Mirror>{{{192, 0, 2, 9}, 21, 1}, {{192, 0, 2, 8}, 2121, 4}}));
    EXPECT_EQ(release.fallback->folder.manifestSha256, s);
    EXPECT_EQ(release.fallback->folder.signatureSha256, m);

    // A release without rows of mirrors, or whose rows were left by an earlier publish of the version
    // (by a server that wrote only ftp_address), is its one FTP server, unchecked when it has no folder.
    for (const char* mirrors :
         {static_cast<const char*>(nullptr), "192.0.2.99:2121=1,192.0.2.10:2121=1", "192.0.2.10:21=1"}) {
        SCOPED_TRACE(mirrors ? mirrors : "NULL");
        ReleaseRowText old = GoodRow();
        // The first list has the row's server only in second place, and the second has it with
        // port 21 instead of 2121. Neither counts, so the server itself becomes the one mirror,
        // with weight 1.
        old[24] = mirrors;
        ASSERT_TRUE(ReadReleaseRow(old, product, release, error)) << error;
        EXPECT_EQ(release.mirrors, (std::vector<Mirror>{{{192, 0, 2, 10}, 2121, 1}}));
        EXPECT_FALSE(release.folder.Known());
        EXPECT_EQ(release.fallback->mirrors, (std::vector<Mirror>{{{192, 0, 2, 9}, 21, 1}}));
    }

    struct Case {
        std::size_t column;
        const char* value;
    };
    // One address twice is refused even with different ports; RendezvousDraw hashes the address
    // alone, so both entries would draw the same number. An empty list is refused although NULL is
    // accepted, and the signature digest may not be missing beside a manifest digest.
    for (const Case& bad : {Case{24, "192.0.2.10:2121=1,192.0.2.10:21=1"}, Case{24, "192.0.2.10:2121=0"}, Case{24, ""},
                            Case{25, "ABC"}, Case{26, nullptr}, Case{27, "zz"}, Case{30, "x"}, Case{31, "0123"}}) {
        SCOPED_TRACE(std::to_string(bad.column) + " = " + (bad.value ? bad.value : "NULL"));
        ReleaseRowText broken = row;
        broken[bad.column] = bad.value;
        EXPECT_FALSE(ReadReleaseRow(broken, product, release, error));
        EXPECT_NE(error.find("product 16: column "), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace mivora
