/*
 * Turns an error number into one line of text, choosing between the system's message table and the
 * one in wininet.dll.
 */
#include "platform/error_text_win.h"

#include <cstdio>

#include "platform/system_win.h"

namespace mivora {
namespace {

constexpr DWORD kFirstInternetError = 12000;
constexpr DWORD kLastInternetError = 12999;

}  // namespace

std::string ErrorText(DWORD code) {
    // Declared first, so its destructor puts the caller's error back after the calls below have
    // changed it.
    const KeepLastError kept;
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    HMODULE source = nullptr;
    if (code >= kFirstInternetError && code <= kLastInternetError) {
        // Looks the module up without loading it; if it is not loaded, the system table is asked
        // instead.
        source = ::GetModuleHandleW(L"wininet.dll");
        if (source) flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
    }
    wchar_t text[512] = {};
    const DWORD length = ::FormatMessageW(flags, source, code, 0, text, 512, nullptr);
    std::wstring message(text, length);
    // System messages end in a line break, which would split the log line.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
        message.pop_back();
    }
    char number[32];
    std::snprintf(number, sizeof(number), "error %lu", static_cast<unsigned long>(code));
    return message.empty() ? std::string(number) : std::string(number) + ": " + WideToUtf8(message);
}

}  // namespace mivora
