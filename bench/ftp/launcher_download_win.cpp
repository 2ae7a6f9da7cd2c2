// The launcher's download path, for the benchmark: on the worker (main) thread what DownloadUpgrade
// does, while a second thread reads the progress counters every 50 ms as the launcher's progress
// bar does; then, given a public key and a version, the package check the launcher makes before it
// records the version: CleanAndVerifyPatchFolder, which reads only the files the fetch did not keep
// (those it holds), so every byte is hashed once.
//
//     launcher_download PORT REMOTE_DIR LOCAL_DIR [PUBLIC_KEY.pem VERSION [full]]
//
// With the key the download is the launcher's: the head files and the manifest's check first, then
// only the listed files that LOCAL_DIR does not already hold (FetchUpgradePackage). "full" fetches
// every file of the folder instead (CFtpClient::DownloadDirectory), as the launcher did before it
// kept what matched. Without the key the program stops after DownloadDirectory, which shows what
// the check adds.
// Prints "seconds=<total> download=<s> remove=<s> verify=<s> polls=<reader wake-ups> fetched=<files>
// kept=<files> deltas=<files made from deltas>"; exit code 0 when the download succeeded and, with a key, the package
// verified.
#include "ftp/ftp_client.h"
#include "platform/handle_win.h"
#include "upgrade/fetch_win.h"
#include "upgrade/package_check.h"
#include "upgrade/verify_win.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <memory>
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

// The launcher carries the key as PEM text; here it comes from a file. False when unreadable.
bool ReadPemFile(const wchar_t* path, std::string& pem) {
    mivora::UniqueHandle file(
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return false;
        if (got == 0) break;
        pem.append(buffer, got);
    }
    return !pem.empty();
}

class Stopwatch {
public:
    Stopwatch() {
        QueryPerformanceFrequency(&m_frequency);
        QueryPerformanceCounter(&m_last);
    }
    // Seconds since the previous lap (or the start).
    double Lap() {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        const double seconds = static_cast<double>(now.QuadPart - m_last.QuadPart) / m_frequency.QuadPart;
        m_last = now;
        return seconds;
    }

private:
    LARGE_INTEGER m_frequency;
    LARGE_INTEGER m_last;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const bool full = argc == 7 && std::wcscmp(argv[6], L"full") == 0;
    if (argc != 4 && argc != 6 && !full) {
        std::fwprintf(stderr, L"usage: launcher_download PORT REMOTE_DIR LOCAL_DIR [PUBLIC_KEY.pem VERSION [full]]\n");
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::wcstoul(argv[1], nullptr, 10));
    // The package check takes the folder with its final backslash, as the launcher keeps it.
    std::wstring patchDir = argv[3];
    if (patchDir.empty() || patchDir.back() != L'\\') patchDir += L'\\';
    const bool check = argc >= 6;
    std::string publicKeyPem;
    uint32_t version = 0;
    if (check) {
        if (!ReadPemFile(argv[4], publicKeyPem)) {
            std::fwprintf(stderr, L"cannot read the public key %ls\n", argv[4]);
            return 2;
        }
        version = static_cast<uint32_t>(std::wcstoul(argv[5], nullptr, 10));
    }
    Stopwatch stopwatch;

    CFtpClient client;
    client.m_fnShowFileError = [](const std::wstring& text) {
        std::fwprintf(stderr, L"file error: %ls\n", text.c_str());
    };
    ProgressReader reader;
    reader.client = &client;
    mivora::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    reader.stop = stop.get();
    mivora::UniqueHandle thread(stop ? CreateThread(nullptr, 0, ReadProgress, &reader, 0, nullptr) : nullptr);
    if (!thread) {
        return 1;
    }
    BOOL copied = client.Connect(L"127.0.0.1", L"anonymous", L"", port);
    std::size_t fetched = 0;
    std::size_t kept = 0;
    std::size_t byDelta = 0;
    // As in the launcher, the files the fetch kept stay held for the check, which reads only the rest.
    std::shared_ptr<mivora::HeldFiles> held = std::make_shared<mivora::HeldFiles>();
    double compareSeconds = 0;
    if (copied && (!check || full)) {
        copied = client.DownloadDirectory(argv[2], patchDir);
    } else if (copied) {
        // Split at the point where the launcher starts watching the package files: the head files, their
        // check and the comparison of what Patch holds are behind, the fetching of the rest ahead.
        const mivora::PackageDownload fetch =
            mivora::FetchUpgradePackage(client, argv[2], patchDir, mivora::SingleRootTrust(publicKeyPem), version,
                                        [&](uint64_t) { compareSeconds = stopwatch.Lap(); });
        copied = fetch.complete;
        if (fetch.held) held = fetch.held;
        fetched = fetch.filesFetched;
        kept = fetch.filesKept;
        byDelta = fetch.filesByDelta;
    }
    SetEvent(stop.get());
    WaitForSingleObject(thread.get(), INFINITE);
    const double downloadSeconds = compareSeconds + stopwatch.Lap();

    // As the launcher does: clear what cannot be vouched for and check the folder, in one pass.
    const double removeSeconds = 0;
    double verifySeconds = 0;
    mivora::PackageCheck result = mivora::PackageCheck::Verified;
    if (check) {
        result = mivora::CleanAndVerifyPatchFolder(patchDir, mivora::SingleRootTrust(publicKeyPem), version, nullptr,
                                                   held.get());
        verifySeconds = stopwatch.Lap();
    }

    std::printf(
        "seconds=%.6f download=%.6f heads_and_compare=%.6f remove=%.6f verify=%.6f polls=%llu fetched=%llu "
        "kept=%llu deltas=%llu\n",
        downloadSeconds + removeSeconds + verifySeconds, downloadSeconds, compareSeconds, removeSeconds, verifySeconds,
        static_cast<unsigned long long>(reader.polls), static_cast<unsigned long long>(fetched),
        static_cast<unsigned long long>(kept), static_cast<unsigned long long>(byDelta));
    if (!copied) {
        std::fprintf(stderr, "download failed\n");
        return 1;
    }
    if (result != mivora::PackageCheck::Verified) {
        std::fprintf(stderr, "package check: %s\n", mivora::PackageCheckName(result));
        return 1;
    }
    return 0;
}
