// The launcher's download path, for the benchmark: CFtpClient::Connect and DownloadDirectory on
// the worker (main) thread, while a second thread reads the progress counters every 50 ms as the
// launcher's progress bar does.
//
//     launcher_download PORT REMOTE_DIR LOCAL_DIR
//
// Prints "seconds=<transfer time> bytes=<total> polls=<reader wake-ups>"; exit code 0 on success.
#include "ftp/ftp_client.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

struct ProgressReader {
    CFtpClient* client = nullptr;
    HANDLE stop = nullptr;
    uint64_t polls = 0;
    uint64_t percentSum = 0;  // keeps the reads from being optimised away
};

DWORD WINAPI ReadProgress(void* parameter) {
    auto* reader = static_cast<ProgressReader*>(parameter);
    while (WaitForSingleObject(reader->stop, 50) == WAIT_TIMEOUT) {
        const uint32_t size = reader->client->m_nFileSize;
        const uint32_t done = reader->client->m_nBytesDone;
        const bool open = reader->client->m_pFile.load() != nullptr;
        if (open && size > 0) {
            reader->percentSum += static_cast<uint64_t>(done) * 100 / size;
        }
        ++reader->polls;
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fwprintf(stderr, L"usage: launcher_download PORT REMOTE_DIR LOCAL_DIR\n");
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::wcstoul(argv[1], nullptr, 10));
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);

    CFtpClient client;
    client.m_fnShowFileError = [](const std::wstring& text) {
        std::fwprintf(stderr, L"file error: %ls\n", text.c_str());
    };
    ProgressReader reader;
    reader.client = &client;
    reader.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, ReadProgress, &reader, 0, nullptr);
    if (!reader.stop || !thread) {
        return 1;
    }
    const BOOL ok = client.Connect(L"127.0.0.1", L"anonymous", L"", port) &&
                    client.DownloadDirectory(argv[2], argv[3]);
    SetEvent(reader.stop);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(reader.stop);
    QueryPerformanceCounter(&end);

    std::printf("seconds=%.6f polls=%llu\n",
                static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart,
                static_cast<unsigned long long>(reader.polls));
    return ok ? 0 : 1;
}
