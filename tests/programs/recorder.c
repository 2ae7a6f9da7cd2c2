/* Stands in for a program that the launcher starts (the main program, the upgrader) and records how
 * it was started, so that a test can check the command line, the current directory and the show
 * command the launcher asked for.
 *
 * Each start appends one JSON line to "<own file name>.started.json" beside the program:
 *   {"args": [...], "command_line": "...", "cwd": "...", "show_window_flag": true,
 *    "show_window": 0, "startup_flags": 1, "path": "...", "pid": 12, "time": 1700000000.123}
 * "args" are the arguments after the program name as CommandLineToArgvW splits them.
 *
 * A file "<own file name>.stay" holding a number of milliseconds keeps the program alive that long
 * after the record is written (at most a minute, so a forgotten file cannot leave it running).
 */
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

enum { MAX_STAY_MS = 60000 };

/* A growing UTF-8 text; an allocation failure ends the program, which then records nothing. */
typedef struct {
    char* bytes;
    size_t length;
    size_t capacity;
} Text;

static void TextReserve(Text* text, size_t more) {
    if (text->length + more + 1 <= text->capacity) return;
    size_t capacity = text->capacity ? text->capacity : 256;
    while (capacity < text->length + more + 1) capacity *= 2;
    char* bytes = realloc(text->bytes, capacity);
    if (!bytes) ExitProcess(3);
    text->bytes = bytes;
    text->capacity = capacity;
}

static void TextAppend(Text* text, const char* bytes, size_t count) {
    TextReserve(text, count);
    memcpy(text->bytes + text->length, bytes, count);
    text->length += count;
    text->bytes[text->length] = '\0';
}

static void TextAppendCString(Text* text, const char* zero_terminated) {
    TextAppend(text, zero_terminated, strlen(zero_terminated));
}

/* Appends a wide string as a JSON string literal in UTF-8. */
static void TextAppendJsonString(Text* text, const wchar_t* value) {
    TextAppendCString(text, "\"");
    for (const wchar_t* p = value; *p; ++p) {
        wchar_t c = *p;
        char escaped[8];
        if (c == L'"' || c == L'\\') {
            escaped[0] = '\\';
            escaped[1] = (char)c;
            TextAppend(text, escaped, 2);
        } else if (c < 0x20) {
            snprintf(escaped, sizeof escaped, "\\u%04x", (unsigned)c);
            TextAppendCString(text, escaped);
        } else {
            /* A surrogate pair is converted as one unit; a lone surrogate becomes U+FFFD. */
            int units = (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) ? 2 : 1;
            char utf8[8];
            int count = WideCharToMultiByte(CP_UTF8, 0, p, units, utf8, sizeof utf8, NULL, NULL);
            if (count > 0) TextAppend(text, utf8, (size_t)count);
            p += units - 1;
        }
    }
    TextAppendCString(text, "\"");
}

static void TextAppendUnsigned(Text* text, unsigned long value) {
    char number[32];
    snprintf(number, sizeof number, "%lu", value);
    TextAppendCString(text, number);
}

/* Full path of this program; the buffer grows until the path fits. */
static wchar_t* OwnPath(void) {
    DWORD capacity = MAX_PATH;
    for (;;) {
        wchar_t* path = malloc(capacity * sizeof(wchar_t));
        if (!path) ExitProcess(3);
        DWORD length = GetModuleFileNameW(NULL, path, capacity);
        if (length > 0 && length < capacity) return path;
        free(path);
        if (length == 0) ExitProcess(4);
        capacity *= 2;
    }
}

static wchar_t* CurrentDirectory(void) {
    DWORD capacity = GetCurrentDirectoryW(0, NULL);
    wchar_t* directory = malloc((capacity + 1) * sizeof(wchar_t));
    if (!directory) ExitProcess(3);
    if (capacity == 0 || GetCurrentDirectoryW(capacity + 1, directory) == 0) directory[0] = L'\0';
    return directory;
}

/* path + suffix in new storage. */
static wchar_t* WithSuffix(const wchar_t* path, const wchar_t* suffix) {
    size_t length = wcslen(path) + wcslen(suffix) + 1;
    wchar_t* joined = malloc(length * sizeof(wchar_t));
    if (!joined) ExitProcess(3);
    wcscpy(joined, path);
    wcscat(joined, suffix);
    return joined;
}

/* Seconds since 1970 with millisecond resolution, the form Python's time.time() gives. */
static double UnixTimeNow(void) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    const unsigned long long ticks_1601_to_1970 = 116444736000000000ULL;
    return (double)((ticks.QuadPart - ticks_1601_to_1970) / 10000ULL) / 1000.0;
}

static void AppendRecord(const wchar_t* record_path, const Text* line) {
    /* FILE_APPEND_DATA alone makes every write land at the end, so two starts at once each add a
     * whole line. */
    HANDLE file = CreateFileW(record_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) ExitProcess(5);
    DWORD written = 0;
    BOOL ok = WriteFile(file, line->bytes, (DWORD)line->length, &written, NULL);
    CloseHandle(file);
    if (!ok || written != line->length) ExitProcess(6);
}

/* Milliseconds asked for by the stay file, 0 when there is none. */
static DWORD StayMilliseconds(const wchar_t* stay_path) {
    FILE* file = _wfopen(stay_path, L"r");
    if (!file) return 0;
    long milliseconds = 0;
    if (fscanf(file, "%ld", &milliseconds) != 1) milliseconds = 0;
    fclose(file);
    if (milliseconds < 0) return 0;
    return milliseconds > MAX_STAY_MS ? MAX_STAY_MS : (DWORD)milliseconds;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_tail, int show) {
    (void)instance;
    (void)previous;
    (void)command_tail;
    (void)show; /* the same value as wShowWindow when the flag is set; read below with the flag */

    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);

    const wchar_t* command_line = GetCommandLineW();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(command_line, &argc);

    wchar_t* path = OwnPath();
    wchar_t* directory = CurrentDirectory();

    Text line = {0};
    TextAppendCString(&line, "{\"args\": [");
    for (int i = 1; argv && i < argc; ++i) {
        if (i > 1) TextAppendCString(&line, ", ");
        TextAppendJsonString(&line, argv[i]);
    }
    TextAppendCString(&line, "], \"command_line\": ");
    TextAppendJsonString(&line, command_line);
    TextAppendCString(&line, ", \"cwd\": ");
    TextAppendJsonString(&line, directory);
    TextAppendCString(&line, ", \"show_window_flag\": ");
    TextAppendCString(&line, (startup.dwFlags & STARTF_USESHOWWINDOW) ? "true" : "false");
    TextAppendCString(&line, ", \"show_window\": ");
    TextAppendUnsigned(&line, startup.wShowWindow);
    TextAppendCString(&line, ", \"startup_flags\": ");
    TextAppendUnsigned(&line, startup.dwFlags);
    TextAppendCString(&line, ", \"path\": ");
    TextAppendJsonString(&line, path);
    TextAppendCString(&line, ", \"pid\": ");
    TextAppendUnsigned(&line, GetCurrentProcessId());
    TextAppendCString(&line, ", \"time\": ");
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.3f", UnixTimeNow());
    TextAppendCString(&line, seconds);
    TextAppendCString(&line, "}\n");

    wchar_t* record_path = WithSuffix(path, L".started.json");
    AppendRecord(record_path, &line);

    wchar_t* stay_path = WithSuffix(path, L".stay");
    DWORD stay = StayMilliseconds(stay_path);
    if (stay > 0) Sleep(stay);

    free(stay_path);
    free(record_path);
    free(line.bytes);
    free(directory);
    free(path);
    LocalFree(argv);
    return 0;
}
