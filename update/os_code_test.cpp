/*
 * Checks the code rules on made-up facts, without asking the system. One table goes through the
 * versions that decide alone, a loop through versions that fall back to the product name, and a
 * last table through the name search itself.
 */
#include "update/os_code.h"

#include <gtest/gtest.h>

namespace mivora {
namespace {

// The defaults describe a workstation with architecture 0, no R2 flag and no suite bits, so a row
// spells out only what matters to it.
OsFacts Facts(std::uint32_t major, std::uint32_t minor, std::uint8_t type = 1, std::uint16_t arch = 0, int r2 = 0,
              std::uint16_t suite = 0) {
    OsFacts f;
    f.major = major;
    f.minor = minor;
    f.productType = type;
    f.processorArchitecture = arch;
    f.serverR2 = r2;
    f.suiteMask = suite;
    return f;
}

TEST(OsCodeTest, VersionTable) {
    struct Case {
        const char* what;
        OsFacts facts;
        int want;
    };
    // The 5.2 rows pin the order of the tests in DecideOsCode: with the R2 flag at 0 the suite bit
    // 0x8000 still gives 4, while with the flag at 1 the same bit gives 5 and its absence 6.
    const Case cases[] = {
        {"2000", Facts(5, 0), 1},
        {"XP", Facts(5, 1), 2},
        {"XP x64 whatever R2 and suite say", Facts(5, 2, 1, 9, 1, 0x8000), 3},
        {"5.2 workstation on x86 is not 3", Facts(5, 2, 1, 0, 0), 4},
        {"2003: R2 flag 0, suite bit ignored", Facts(5, 2, 3, 0, 0, 0x8000), 4},
        {"Home Server", Facts(5, 2, 3, 0, 1, 0x8000), 5},
        {"2003 R2", Facts(5, 2, 3, 0, 1, 0), 6},
        {"Vista", Facts(6, 0, 1), 7},
        {"2008 (server)", Facts(6, 0, 3), 8},
        {"2008 (domain controller)", Facts(6, 0, 2), 8},
        {"2008 R2", Facts(6, 1, 3), 9},
        {"7", Facts(6, 1, 1), 10},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(VersionDecidesOsCode(c.facts)) << c.what;
        // The product name must not matter when the version decides.
        EXPECT_EQ(DecideOsCode(c.facts, L"Windows 10 Pro"), c.want) << c.what;
    }
}

TEST(OsCodeTest, OtherVersionsUseTheProductName) {
    // 5.3 and 6.2 lie just past the deciding ranges, and 0.0 is what GetOsCode passes on when the
    // version query fails.
    for (OsFacts f : {Facts(6, 2), Facts(6, 3), Facts(10, 0), Facts(4, 0), Facts(5, 3), Facts(0, 0)}) {
        EXPECT_FALSE(VersionDecidesOsCode(f));
        EXPECT_EQ(DecideOsCode(f, L"Windows 8.1 Pro"), 14);
        EXPECT_EQ(DecideOsCode(f, L""), 255);
    }
}

TEST(OsCodeTest, ProductNames) {
    struct Case {
        const wchar_t* name;
        int want;
    };
    const Case cases[] = {
        {L"Windows 10 Pro", 16},
        {L"Windows Server 2016 Datacenter", 15},
        {L"Windows 8.1 Pro", 14},
        {L"Windows Server 2012 R2 Standard", 13},
        {L"Windows 8 Pro", 12},
        {L"Windows 8", 255},
        {L"Windows Server 2012 Standard", 11},
        {L"Windows Server 2019 Standard", 255},
        {L"windows 10 pro", 255},
        {L"", 255},
    };
    for (const Case& c : cases) EXPECT_EQ(OsCodeFromProductName(c.name), c.want);
}

}  // namespace
}  // namespace mivora
