// The operating-system code as the running system (Wine) gives it.
#include "update/os_code_win.h"

#include <gtest/gtest.h>

namespace {

TEST(OsCodeWinTest, WineReportsWindows7) {
    // Wine's default answer is Windows 7 (6.1, workstation).
    EXPECT_EQ(GetOsCode(), 10);
}

}  // namespace
