/* Starts one program several times at the same moment, for tests of what happens when a user's
 * double click lands twice.
 *
 *   start_together.exe COUNT PROGRAM [ARGUMENT...]
 *
 * Every process is created suspended and only then are all of them resumed, one right after the
 * other, so that their start-up code runs side by side instead of a process start apart. Waits
 * for all of them (at most two minutes) and prints each one's exit code on a line of its own.
 * Exit code 0 when every process was started and ended, 1 otherwise.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

enum { MAX_COUNT = 16, WAIT_LIMIT_MS = 120000 };

/* Appends one argument to a command line, quoted the way CommandLineToArgvW splits it back. */
static void AppendArgument(wchar_t* line, size_t capacity, const wchar_t* argument) {
    size_t length = wcslen(line);
    if (length > 0 && length + 1 < capacity) line[length++] = L' ';
    if (length + 1 < capacity) line[length++] = L'"';
    for (const wchar_t* p = argument; *p && length + 3 < capacity; ++p) {
        if (*p == L'"') line[length++] = L'\\';
        line[length++] = *p;
    }
    if (length + 1 < capacity) line[length++] = L'"';
    line[length] = L'\0';
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        fwprintf(stderr, L"usage: start_together.exe COUNT PROGRAM [ARGUMENT...]\n");
        return 1;
    }
    int count = _wtoi(argv[1]);
    if (count < 1 || count > MAX_COUNT) {
        fwprintf(stderr, L"COUNT must be 1 to %d\n", MAX_COUNT);
        return 1;
    }
    static wchar_t command_line[8192];
    for (int i = 2; i < argc; ++i) AppendArgument(command_line, sizeof command_line / sizeof command_line[0], argv[i]);

    PROCESS_INFORMATION started[MAX_COUNT];
    HANDLE processes[MAX_COUNT];
    int made = 0;
    for (; made < count; ++made) {
        STARTUPINFOW startup;
        ZeroMemory(&startup, sizeof startup);
        startup.cb = sizeof startup;
        static wchar_t line[8192];
        wcscpy(line, command_line); /* CreateProcessW may write to its command line */
        if (!CreateProcessW(argv[2], line, NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &startup, &started[made])) {
            fwprintf(stderr, L"CreateProcessW failed: %lu\n", GetLastError());
            break;
        }
        processes[made] = started[made].hProcess;
    }
    for (int i = 0; i < made; ++i) ResumeThread(started[i].hThread);
    int result = made == count ? 0 : 1;
    if (made > 0 && WaitForMultipleObjects((DWORD)made, processes, TRUE, WAIT_LIMIT_MS) != WAIT_OBJECT_0) {
        fwprintf(stderr, L"the processes did not all end within %d ms\n", WAIT_LIMIT_MS);
        result = 1;
    }
    for (int i = 0; i < made; ++i) {
        DWORD code = 0;
        GetExitCodeProcess(started[i].hProcess, &code);
        wprintf(L"%lu\n", code);
        CloseHandle(started[i].hThread);
        CloseHandle(started[i].hProcess);
    }
    return result;
}
