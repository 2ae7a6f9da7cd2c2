/* Keeps Wine's desktop up for a whole test session.
 *
 *   desktop_keeper.exe READYFILE
 *
 * The first program on a desktop makes Wine start the desktop's process (explorer.exe /desktop) and
 * waits 10 seconds at most for it; a desktop whose users have all ended is closed again. So without a
 * keeper every test's first program starts the desktop anew, and on a loaded machine, where a start
 * can take longer than those 10 seconds, Wine gives that program a desktop window no desktop process
 * ever takes over ("The explorer process failed to start"): a fault of the test machine, not of the
 * program under test. On Windows the desktop is always there before any program starts; this keeper
 * makes the test's Wine the same. It is built 64-bit, so that even the 32-bit release's Wine starts
 * the desktop from a native process.
 *
 * It makes the desktop come up, then writes READYFILE with one word:
 *   ready     the desktop window belongs to the desktop's own process; the keeper then stays on the
 *             desktop until standard input reaches its end (or it is killed); exit code 0
 *   orphaned  the desktop window is the keeper's own: the desktop's process did not come up in time,
 *             and this Wine's desktop cannot be used until its wineserver ends; exit code 1
 */
#include <windows.h>

#include <stdio.h>

#include "ready_file.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fputs("usage: desktop_keeper READYFILE\n", stderr);
        return 1;
    }
    DWORD owner = 0;
    GetWindowThreadProcessId(GetDesktopWindow(), &owner);
    if (owner == 0 || owner == GetCurrentProcessId()) {
        WriteReadyFile(argv[1], "orphaned");
        return 1;
    }
    if (!WriteReadyFile(argv[1], "ready")) {
        fputs("desktop_keeper: cannot write the ready file\n", stderr);
        return 1;
    }
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[256];
    DWORD count = 0;
    while (input != NULL && input != INVALID_HANDLE_VALUE && ReadFile(input, buffer, sizeof buffer, &count, NULL) &&
           count > 0) {
    }
    return 0;
}
