// The reference for the benchmark: the least a WinINet program does to copy every file of a
// remote folder. One listing, then per file FtpOpenFile and 64 KiB reads written straight out.
// Given names, it copies only those and lists nothing: a downloader told what is missing.
// With --hash it then reads every file of LOCAL_DIR once through SHA-256 (the launcher's own
// Sha256File): the least a correct updater does, which must hash what it keeps and what it fetched.
//
//     minimal_download PORT REMOTE_DIR LOCAL_DIR [--hash] [NAME...]
//
// Prints "seconds=<transfer time>"; exit code 0 on success.
#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/crypto_win.h"

namespace {

// SHA-256 of every file of the folder, each read once; false when one cannot be read.
bool HashEveryFile(const std::wstring& folder) {
    mivora::CryptProvider provider;
    if (!mivora::AcquireVerifyProvider(provider)) return false;
    WIN32_FIND_DATAW found = {};
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    unsigned checksum = 0;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        mivora::Sha256Digest digest{};
        uint64_t size = 0;
        ok = ok && mivora::Sha256File(provider.get(), folder + L"\\" + found.cFileName, digest, size);
        checksum += digest[0];
    } while (FindNextFileW(find, &found));
    FindClose(find);
    std::printf("hashed=%u\n", checksum);
    return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fwprintf(stderr, L"usage: minimal_download PORT REMOTE_DIR LOCAL_DIR [--hash] [NAME...]\n");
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
    const bool hash = argc > 4 && std::wcscmp(argv[4], L"--hash") == 0;
    std::vector<std::wstring> names(argv + (hash ? 5 : 4), argv + argc);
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
    if (hash && ok) ok = HashEveryFile(localDir);
    QueryPerformanceCounter(&end);
    std::printf("seconds=%.6f\n", static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart);
    return ok ? 0 : 1;
}
