// The one-byte code of the Windows edition the launcher runs on, sent to the update server when the
// installation registers. Decided from the version data for Windows 2000 to 7, and from the
// registry's product name for everything else.
#pragma once

#include <cstdint>
#include <string>

namespace mivora {

struct OsFacts {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint8_t productType = 0;  // 1 = workstation
    std::uint16_t suiteMask = 0;
    std::uint16_t processorArchitecture = 0;  // 9 = AMD64
    int serverR2 = 0;                         // GetSystemMetrics(SM_SERVERR2)
};

// True when the version numbers alone decide the code (5.0-5.2, 6.0-6.1); otherwise the product name
// must be read.
bool VersionDecidesOsCode(const OsFacts& facts);

// The code for these facts; productName is looked at only when the version does not decide.
std::uint8_t DecideOsCode(const OsFacts& facts, const std::wstring& productName);

// The code from the product name alone (case-sensitive search): 11 to 16, or 255.
std::uint8_t OsCodeFromProductName(const std::wstring& productName);

}  // namespace mivora
