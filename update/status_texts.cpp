/*
 * Picks the launcher's language from a Windows language identifier and fills the status table in
 * it. The code from the first function is what the second expects, and any code but Korean falls
 * back to English.
 */
#include "update/status_texts.h"

namespace mivora {

int LanguageCodeFromLangId(std::uint16_t langId) { return langId == 0x0412 ? kLanguageKorean : kLanguageOther; }

void LoadStatusTexts(int languageCode, StatusTable& table) {
    static const wchar_t* const korean[] = {
        L"버전 확인 중 입니다.",
        L"파일을 다운로드 합니다.",
        L"프로그램을 시작합니다.",
        L"설치 프로그램을 로드중 입니다.",
        L"설치 프로그램이 로드되었습니다. 잠시만 기다리세요.",
        L"새 버전이 확인 되었습니다.\n업그레이드 진행하시겠습니까? (이전버전은 삭제됩니다)",
    };
    static const wchar_t* const english[] = {
        L"Verifying version.",
        L"Downloading patch file.",
        L"Start the program.",
        L"Setup is loading.",
        L"The installer has been loaded. Please wait.",
        L"New version verified.\nDo you want to upgrade ? (Older versions will be deleted)",
    };
    const wchar_t* const* texts = languageCode == kLanguageKorean ? korean : english;
    // Both lists follow the order of StatusText; entries past these six are left as they were.
    for (int i = 0; i < 6; ++i) table[static_cast<size_t>(i)] = texts[i];
}

}  // namespace mivora
