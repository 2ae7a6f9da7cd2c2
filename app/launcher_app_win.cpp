#include "app/launcher_app.h"

#include <commctrl.h>

#include <utility>

#include "app/launcher_dlg.h"
#include "platform/dialog_win.h"
#include "platform/system_win.h"
#include "update/status_texts.h"

int g_nLanguageCode = 0;

namespace {
// How long an early-closed window waits for its worker before the process ends without it.
constexpr DWORD kWorkerGraceMs = 900;
}  // namespace

BOOL CLauncherApp::InitInstance() {
    INITCOMMONCONTROLSEX controls;
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES;
    ::InitCommonControlsEx(&controls);

    g_nLanguageCode = mivora::LanguageCodeFromLangId(::GetSystemDefaultLangID());

    // Another launcher, or another program of the product, is running. The launcher's own name is
    // held from this test to the end of the process: two launchers started at the same moment
    // would otherwise both pass the test, share Patch\ and the settings file, and both start the
    // main program.
    mivora::UniqueHandle launcherMutex;
    if (!mivora::AcquireInstanceMutex(L"TenvikMivora", launcherMutex)) return FALSE;
    if (mivora::IsAlreadyRunning(L"Mivora2Run")) {
        if (launcherMutex) ::ReleaseMutex(launcherMutex.get());
        return FALSE;
    }

    mivora::RegisterDialogClass(m_hInstance, L"Launcher");

    CLauncherDlg dlg;
    dlg.m_hMutex = std::move(launcherMutex);
    dlg.DoModal();

    // After the main program launch the worker is about done. After Escape or Enter it may be in
    // the middle of an exchange, a download or the upgrade question: tell it to stop and give it a
    // moment. One that does not finish is blocked in a call we cannot interrupt; the process ends
    // around it, but only after any settings write under way has completed.
    dlg.RequestStop();
    if (!dlg.JoinWorker(kWorkerGraceMs)) {
        dlg.LockSettingsForExit();
        ::TerminateProcess(::GetCurrentProcess(), 0);
    }
    return FALSE;
}
