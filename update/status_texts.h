// The launcher's language and the texts of its status line and upgrade question.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mivora {

constexpr int kLanguageKorean = 1;
constexpr int kLanguageOther = 2;

// 1 for Korean (the whole identifier 0x0412, sublanguage included), 2 for everything else.
int LanguageCodeFromLangId(std::uint16_t langId);

// Positions of the status text table.
enum StatusText {
    kStatusVerifying = 0,
    kStatusDownloading = 1,
    kStatusStarting = 2,
    kStatusSetupLoading = 3,
    kStatusInstallerLoaded = 4,
    kStatusUpgradeQuestion = 5,
    kStatusTextCount = 10,  // positions 6 to 9 stay empty
};

using StatusTable = std::array<std::wstring, kStatusTextCount>;

// Fills positions 0 to 5 in the language of the code (1: Korean, any other: English).
void LoadStatusTexts(int languageCode, StatusTable& table);

}  // namespace mivora
