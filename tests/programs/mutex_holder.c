/* Holds a named mutex for a test, the way another program of the product would.
 *
 *   mutex_holder.exe NAME READYFILE [LIMIT_MS]
 *
 * Creates the mutex NAME owned by itself, then writes READYFILE (in one rename, so a reader never
 * sees half of it) with one word:
 *   created   the mutex is new and held: it is released when standard input reaches its end (the
 *             test closes its end of the pipe, or the holder is killed) or after LIMIT_MS
 *             milliseconds (default 120000), whichever comes first; exit code 0
 *   existed   another process already had a mutex of that name: nothing is held; exit code 2
 *   failed N  CreateMutexW failed with error N; exit code 1
 * So the holder doubles as a probe: started on a name, it tells whether the name exists.
 *
 * Standard input must be a pipe the test keeps open: the null device ends at once.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "ready_file.h"

enum { DEFAULT_LIMIT_MS = 120000 };

static DWORD WINAPI WaitForEndOfInput(void* unused) {
    (void)unused;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == NULL || input == INVALID_HANDLE_VALUE) {
        /* Nothing to watch: only the time limit ends the hold. */
        Sleep(INFINITE);
    }
    char buffer[256];
    DWORD count = 0;
    while (ReadFile(input, buffer, sizeof buffer, &count, NULL) && count > 0) {
    }
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 3 || argc > 4) {
        fputs("usage: mutex_holder NAME READYFILE [LIMIT_MS]\n", stderr);
        return 1;
    }
    const wchar_t* name = argv[1];
    const wchar_t* ready_path = argv[2];
    DWORD limit_ms = argc == 4 ? (DWORD)wcstoul(argv[3], NULL, 10) : DEFAULT_LIMIT_MS;

    HANDLE mutex = CreateMutexW(NULL, TRUE, name);
    DWORD error = GetLastError();
    if (mutex == NULL) {
        char word[32];
        snprintf(word, sizeof word, "failed %lu", (unsigned long)error);
        WriteReadyFile(ready_path, word);
        return 1;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        /* The handle does not own the mutex of another process; closing it leaves that one as it is. */
        CloseHandle(mutex);
        WriteReadyFile(ready_path, "existed");
        return 2;
    }

    /* The thread that created the mutex owns it and must be the one to release it, so the waiting is
     * done by a helper thread and this thread only waits for that one. */
    HANDLE watcher = CreateThread(NULL, 0, WaitForEndOfInput, NULL, 0, NULL);
    UINT exit_code = 0;
    if (!WriteReadyFile(ready_path, "created")) {
        fputs("mutex_holder: cannot write the ready file\n", stderr);
        exit_code = 1;
    } else if (watcher != NULL) {
        WaitForSingleObject(watcher, limit_ms);
    } else {
        Sleep(limit_ms);
    }
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    /* The watcher may still be blocked in ReadFile; ending the process ends it. */
    ExitProcess(exit_code);
}
