// What the launcher's own bookkeeping costs at a start with nothing new, each part alone, with the
// launcher's code: the log (three lines, each an open, append and close of Launcher.log, as a start
// that polls and starts the main program writes them), the outcome record the poll reports (two
// reads of the settings file), and the trust settings (the certificate floor's two reads and the
// split of the built-in keys, which a start reads only when there is a package to check).
//
//     start_costs.exe FOLDER [REPEATS]
//
// FOLDER gets a settings file and a Launcher.log of the program's own. Prints one line per part:
// the mean time per start in microseconds over REPEATS (default 200) starts.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "journal/launcher_log_win.h"
#include "platform/settings_file_win.h"
#include "upgrade/package_check.h"

namespace {

double Microseconds(int repeats, const std::function<void()>& part) {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER start{};
    LARGE_INTEGER end{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    for (int i = 0; i < repeats; ++i) part();
    QueryPerformanceCounter(&end);
    return 1e6 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart) / repeats;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: start_costs FOLDER [REPEATS]\n");
        return 2;
    }
    const std::wstring folder = std::wstring(argv[1]) + L"\\";
    const int repeats = argc > 2 ? std::max(1, _wtoi(argv[2])) : 200;
    const std::wstring settingsPath = folder + L"MIVORA.ini";
    const std::wstring logPath = folder + L"Launcher.log";
    DeleteFileW(logPath.c_str());
    DeleteFileW((logPath + L".1").c_str());

    mivora::SettingsFile settings;
    settings.SetFile(settingsPath, L"MIVORA");
    settings.Write(L"CLIENT_VERSION", L"1.0.0.1");
    settings.Write(L"UID", L"77");
    settings.Write(L"UPDATE_SERVER", L"127.0.0.1");

    const double log = Microseconds(repeats, [&] {
        mivora::LauncherLog launcherLog;
        launcherLog.SetPath(logPath);
        launcherLog.Write("start", "ok", "launcher C:\\Games\\Mivora\\Launcher.exe, update server 127.0.0.1");
        launcherLog.Write("poll", "answered", "127.0.0.1: nothing new (upgrade 5, example 1)");
        launcherLog.Write("main-program", "started");
    });
    volatile std::size_t sink = 0;
    const double report = Microseconds(repeats, [&] {
        sink = sink + settings.Read(L"LAST_OUTCOME", L"0").size() + settings.Read(L"LAST_OUTCOME_VERSION", L"0").size();
    });
    const std::string keys =
        "-----BEGIN PUBLIC KEY-----\nMIIBojANBgkqhkiG9w0BAQEFAAOCAY8AMIIBigKCAYEA\n-----END PUBLIC KEY-----\n";
    const double trust = Microseconds(repeats, [&] {
        sink = sink + settings.Read(L"CERT_SERIAL", L"").size() + settings.Read(L"CERT_NOT_BEFORE", L"").size() +
               mivora::SplitPemKeys(keys).size();
    });
    const double settingsRead = Microseconds(repeats, [&] {
        for (const wchar_t* key : {L"CLIENT_VERSION", L"EXAMPLE_VERSION", L"UPGRADE_VERSION", L"UID"}) {
            sink = sink + settings.Read(key, L"0").size();
        }
    });
    std::printf("log %.1f us\nreport %.1f us\ntrust %.1f us\nsettings %.1f us\nrepeats %d\n", log, report, trust,
                settingsRead, repeats);
    return 0;
}
