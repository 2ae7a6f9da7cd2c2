/*
 * Checks which language identifiers count as Korean and that each language code fills the table
 * with its own texts.
 */
#include "update/status_texts.h"

#include <gtest/gtest.h>

namespace mivora {
namespace {

TEST(LanguageTest, WholeIdentifierIsCompared) {
    struct Case {
        std::uint16_t langId;
        int want;
    };
    // 0x0812 and 0x0012 share the low byte of 0x0412 and differ only above it, so a comparison of
    // the primary language alone would fail here.
    for (const Case& c :
         {Case{0x0412, 1}, Case{0x0409, 2}, Case{0x0812, 2}, Case{0x0012, 2}, Case{0, 2}, Case{0x0411, 2}}) {
        EXPECT_EQ(LanguageCodeFromLangId(c.langId), c.want) << std::hex << c.langId;
    }
}

TEST(StatusTextsTest, BothLanguages) {
    StatusTable korean, english, other;
    LoadStatusTexts(1, korean);
    LoadStatusTexts(2, english);
    LoadStatusTexts(0, other);  // any code but 1 is English
    EXPECT_EQ(korean[kStatusVerifying], L"버전 확인 중 입니다.");
    EXPECT_EQ(korean[kStatusStarting], L"프로그램을 시작합니다.");
    EXPECT_EQ(english[kStatusVerifying], L"Verifying version.");
    EXPECT_EQ(english[kStatusDownloading], L"Downloading patch file.");
    EXPECT_EQ(english[kStatusStarting], L"Start the program.");
    EXPECT_EQ(english[kStatusUpgradeQuestion],
              L"New version verified.\nDo you want to upgrade ? (Older versions will be deleted)");
    // Fifteen characters stand before the line break, which also holds the text to one wchar_t per
    // Hangul syllable.
    EXPECT_EQ(korean[kStatusUpgradeQuestion].find(L'\n'), 15u);
    EXPECT_EQ(other, english);
    for (size_t i = 6; i < kStatusTextCount; ++i) EXPECT_TRUE(english[i].empty());
    for (size_t i = 0; i < 6; ++i) EXPECT_NE(korean[i], english[i]);
}

}  // namespace
}  // namespace mivora
