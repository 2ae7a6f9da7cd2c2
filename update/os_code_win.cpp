/*
 * Gathers the facts from Windows and hands them to DecideOsCode, reading the registry only when
 * the version numbers leave the code open.
 */
#include "update/os_code_win.h"

#include <windows.h>

#include "platform/system_win.h"
#include "update/os_code.h"

uint8_t GetOsCode() {
    mivora::OsFacts facts;
    OSVERSIONINFOEXW version;
    ::ZeroMemory(&version, sizeof(version));
    // GetVersionExW tells the extended structure from the shorter one by this size, so it must be
    // set after the zeroing and before the call.
    version.dwOSVersionInfoSize = sizeof(version);
    // On failure the numbers stay 0 and the product name decides.
    if (::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) {
        facts.major = version.dwMajorVersion;
        facts.minor = version.dwMinorVersion;
        facts.productType = version.wProductType;
        facts.suiteMask = version.wSuiteMask;
    }
    SYSTEM_INFO system;
    ::ZeroMemory(&system, sizeof(system));
    ::GetSystemInfo(&system);
    facts.processorArchitecture = system.wProcessorArchitecture;
    facts.serverR2 = ::GetSystemMetrics(SM_SERVERR2);

    std::wstring productName;
    // When the version decides, the name stays empty and DecideOsCode does not look at it.
    if (!mivora::VersionDecidesOsCode(facts)) {
        productName = mivora::ReadRegistryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                                 L"ProductName");
    }
    return mivora::DecideOsCode(facts, productName);
}
