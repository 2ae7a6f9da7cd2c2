// The reference for the benchmark: the least a WinINet program does to copy every file of a
// remote folder. One listing, then per file FtpOpenFile and 64 KiB reads written straight out.
// Given names, it copies only those and lists nothing: a downloader told what is missing.
//
//     minimal_download PORT REMOTE_DIR LOCAL_DIR [NAME...]
//
// Prints "seconds=<transfer time>"; exit code 0 on success.
#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fwprintf(stderr, L"usage: minimal_download PORT REMOTE_DIR LOCAL_DIR [NAME...]\n");
        return 2;
    }
    const auto port = static_cast<INTERNET_PORT>(std::wcstoul(argv[1], nullptr, 10));
    const std::wstring remoteDir = argv[2];
    const std::wstring localDir = argv[3];
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);

    HINTERNET session = InternetOpenW(L"Launcher", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    HINTERNET connection = session ? InternetConnectW(session, L"127.0.0.1", port, nullptr, nullptr,
                                                      INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 1)
                                   : nullptr;
    if (!connection) {
        return 1;
    }
    std::vector<std::wstring> names(argv + 4, argv + argc);
    WIN32_FIND_DATAW entry = {};
    HINTERNET find = names.empty()
                         ? FtpFindFirstFileW(connection, (remoteDir + L"/*.*").c_str(), &entry, INTERNET_FLAG_RELOAD, 1)
                         : nullptr;
    if (find) {
        do {
            names.push_back(entry.cFileName);
        } while (InternetFindNextFileW(find, &entry));
        InternetCloseHandle(find);
    }
    CreateDirectoryW(localDir.c_str(), nullptr);

    bool ok = true;
    std::vector<uint8_t> buffer(64 * 1024);
    for (const auto& name : names) {
        HINTERNET remote = FtpOpenFileW(connection, (remoteDir + L"/" + name).c_str(), GENERIC_READ,
                                        FTP_TRANSFER_TYPE_BINARY | INTERNET_FLAG_RELOAD, 1);
        HANDLE local = CreateFileW((localDir + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD got = 0;
        DWORD written = 0;
        ok = ok && remote && local != INVALID_HANDLE_VALUE;
        while (ok && InternetReadFile(remote, buffer.data(), static_cast<DWORD>(buffer.size()), &got) && got > 0) {
            ok = WriteFile(local, buffer.data(), got, &written, nullptr) && written == got;
        }
        if (local != INVALID_HANDLE_VALUE) {
            CloseHandle(local);
        }
        if (remote) {
            InternetCloseHandle(remote);
        }
    }
    InternetCloseHandle(connection);
    InternetCloseHandle(session);
    QueryPerformanceCounter(&end);
    std::printf("seconds=%.6f\n", static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart);
    return ok ? 0 : 1;
}
