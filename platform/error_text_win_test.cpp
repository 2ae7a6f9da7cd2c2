// Error texts as the log shows them, from the system's table and from wininet.dll's.
#include "platform/error_text_win.h"

#include <wininet.h>

#include <gtest/gtest.h>

#include <string>

namespace mivora {
namespace {

TEST(ErrorTextWinTest, ErrorTexts) {
    struct Case {
        DWORD code;
        const char* prefix;
    };
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, "error 5: "},
        {ERROR_DISK_FULL, "error 112: "},
        // WinINet's own texts live in wininet.dll, not in the system's table.
        {ERROR_INTERNET_CANNOT_CONNECT, "error 12029: "},
        // Wine's wininet.dll has no text for this one (Windows' has): the number alone.
        {ERROR_INTERNET_LOGIN_FAILURE, "error 12015"},
    };
    for (const Case& c : cases) {
        const std::string text = ErrorText(c.code);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u);
        EXPECT_GE(text.size(), std::string(c.prefix).size());
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
    EXPECT_EQ(ErrorText(0x2FFFFFFF), "error 805306367");
}

TEST(ErrorTextWinTest, KeepsTheCallersLastError) {
    ::SetLastError(ERROR_DISK_FULL);
    EXPECT_NE(ErrorText(ERROR_INTERNET_CANNOT_CONNECT), "");
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
}

}  // namespace
}  // namespace mivora
