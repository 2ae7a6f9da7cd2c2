/*
 * Turns version facts, and where needed a product name, into a one-byte code. DecideOsCode settles
 * 5.0 to 5.2 and 6.0 to 6.1 by itself and hands other versions to OsCodeFromProductName;
 * VersionDecidesOsCode tells a caller beforehand whether that name will be needed.
 */
#include "update/os_code.h"

namespace mivora {

namespace {
constexpr std::uint8_t kWorkstation = 1;
constexpr std::uint16_t kAmd64 = 9;
constexpr std::uint16_t kSuiteWhServer = 0x8000;
constexpr std::uint8_t kUnknown = 255;
}  // namespace

// Must cover exactly the versions for which DecideOsCode returns without the name: a caller told
// true may pass an empty one, which the name search would turn into 255.
bool VersionDecidesOsCode(const OsFacts& f) { return (f.major == 5 && f.minor <= 2) || (f.major == 6 && f.minor <= 1); }

std::uint8_t OsCodeFromProductName(const std::wstring& name) {
    // Most specific names first: "Windows 8 " (with its blank) matches neither "Windows 8.1" nor a
    // name that ends right after the 8, and the 2012 R2 server is tried before plain 2012.
    struct Rule {
        const wchar_t* text;
        std::uint8_t code;
    };
    static const Rule rules[] = {
        {L"Windows 10", 16}, {L"Windows Server 2016", 15}, {L"Windows 8.1", 14}, {L"Windows Server 2012 R2", 13},
        {L"Windows 8 ", 12}, {L"Windows Server 2012", 11},
    };
    for (const Rule& r : rules) {
        if (name.find(r.text) != std::wstring::npos) return r.code;
    }
    return kUnknown;
}

std::uint8_t DecideOsCode(const OsFacts& f, const std::wstring& productName) {
    if (f.major == 5) {
        switch (f.minor) {
            case 0: return 1;
            case 1: return 2;
            case 2:
                // Tested before the R2 flag and the suite bit, so a 5.2 workstation on AMD64 gives
                // 3 whatever those hold.
                if (f.productType == kWorkstation && f.processorArchitecture == kAmd64) return 3;
                if (f.serverR2 == 0) return 4;
                if (f.suiteMask & kSuiteWhServer) return 5;
                return 6;
            default: break;
        }
    } else if (f.major == 6) {
        if (f.minor == 0) return f.productType == kWorkstation ? 7 : 8;
        if (f.minor == 1) return f.productType == kWorkstation ? 10 : 9;
    }
    return OsCodeFromProductName(productName);
}

}  // namespace mivora
