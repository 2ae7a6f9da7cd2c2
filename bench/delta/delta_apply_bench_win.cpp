// The launcher's delta apply on its own, for the benchmark: the base read by offset, the patch
// streamed, the new file written front to back and hashed on the way (upgrade/delta_fetch_win.h's
// adapters over update's files, delta/'s ApplyDelta), then the process's peak memory.
//
//     delta_apply_bench BASE PATCH OUT EXPECTED_SIZE
//
// Prints "seconds=<apply> bytes=<written> peak_working_set=<bytes> peak_pagefile=<bytes>
// result=<name> sha256=<hex>"; exit code 0 when the apply succeeded.
#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include "delta/delta_apply.h"
#include "platform/crypto_win.h"
#include "platform/handle_win.h"
#include "upgrade/delta_fetch_win.h"
#include "wire/manifest.h"

namespace {

mivora::UniqueHandle OpenForReading(const wchar_t* path, uint64_t& size) {
    mivora::UniqueHandle file(
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER large{};
    if (file && GetFileSizeEx(file.get(), &large)) size = static_cast<uint64_t>(large.QuadPart);
    return file;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) {
        std::fwprintf(stderr, L"usage: delta_apply_bench BASE PATCH OUT EXPECTED_SIZE\n");
        return 2;
    }
    uint64_t baseSize = 0;
    uint64_t patchSize = 0;
    mivora::UniqueHandle base = OpenForReading(argv[1], baseSize);
    mivora::UniqueHandle patch = OpenForReading(argv[2], patchSize);
    mivora::UniqueHandle out(
        CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    mivora::CryptProvider provider;
    mivora::Sha256Stream hash;
    if (!base || !patch || !out || !mivora::AcquireVerifyProvider(provider) || !hash.Begin(provider.get())) {
        std::fwprintf(stderr, L"cannot open the files\n");
        return 2;
    }
    const uint64_t expected = std::wcstoull(argv[4], nullptr, 10);

    LARGE_INTEGER frequency;
    LARGE_INTEGER start;
    LARGE_INTEGER end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    mivora::FileDeltaSource patchSource(patch.get(), patchSize);
    mivora::FileDeltaSource baseSource(base.get(), baseSize);
    mivora::HashingFileSink sink(out.get(), hash);
    const mivora::DeltaApplyResult result = mivora::ApplyDelta(patchSource, baseSource, sink, expected);
    mivora::Sha256Digest digest{};
    hash.Finish(digest);
    out.reset();
    QueryPerformanceCounter(&end);

    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    std::printf("seconds=%.6f bytes=%llu peak_working_set=%llu peak_pagefile=%llu result=%s sha256=%s\n",
                static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart,
                static_cast<unsigned long long>(sink.Written()),
                static_cast<unsigned long long>(memory.PeakWorkingSetSize),
                static_cast<unsigned long long>(memory.PeakPagefileUsage), mivora::DeltaApplyResultName(result),
                mivora::Sha256Hex(digest).c_str());
    return result == mivora::DeltaApplyResult::Ok ? 0 : 1;
}
