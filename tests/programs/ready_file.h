/* The ready file through which a test program tells the test what it did, shared by the programs. */
#pragma once

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

/* Writes one line, WORD, to PATH in one rename, so that a reader never sees half of it. */
static inline int WriteReadyFile(const wchar_t* path, const char* word) {
    size_t length = wcslen(path) + 6;
    wchar_t* scratch = malloc(length * sizeof(wchar_t));
    if (!scratch) return 0;
    swprintf(scratch, length, L"%ls.part", path);
    int ok = 0;
    FILE* file = _wfopen(scratch, L"wb");
    if (file) {
        ok = fputs(word, file) >= 0 && fputs("\n", file) >= 0;
        ok = (fclose(file) == 0) && ok;
    }
    ok = ok && MoveFileExW(scratch, path, MOVEFILE_REPLACE_EXISTING);
    free(scratch);
    return ok;
}
