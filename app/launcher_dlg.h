// The launcher's only window: a borderless splash in the outline of its image, which shows the
// status line, the progress bar and the percentage that the update workflow sets.
//
// Threads: the user-interface thread runs the dialog and its handlers; OnInitDialog starts the
// worker (UpdateThreadProc: the update workflow, then the main program launch) and the animation
// thread (AnimateSplash). The animation thread is stopped and joined in DestroyWindow, before the
// bitmaps and the font it draws with are deleted. The worker is joined by the application after
// the modal loop; one that cannot finish (blocked on the network or a message box after the user
// closed the window) is left to the end of the process, which then never destroys this object.
#pragma once

#include <windows.h>

#include <string>

#include "platform/dialog_win.h"
#include "platform/gdi_win.h"
#include "platform/handle_win.h"
#include "platform/sync_win.h"
#include "update/launcher_core.h"

// Set once by the application before the window exists: 1 Korean, 2 any other language.
extern int g_nLanguageCode;

class CLauncherDlg : public CLauncherCore, public mivora::ModalDialog {
public:
    CLauncherDlg();
    ~CLauncherDlg() override;

    // Runs the window until the workflow or the keyboard ends it.
    INT_PTR DoModal();
    // True when the worker thread has ended within timeoutMs (or never started).
    bool JoinWorker(DWORD timeoutMs) { return m_worker.Join(timeoutMs); }

    void AnimateSplash();
    // Releases what the window draws with (animation thread, splash bitmap, font); runs while the
    // window is being destroyed.
    void DestroyWindow();

    HICON m_hIcon = nullptr;
    // The single-instance mutex "TenvikMivora", taken by the application's test before the window
    // exists and released with this object (or with the process), never while a worker that
    // outlives the window may still write to Patch\ or the settings file.
    mivora::UniqueHandle m_hMutex;
    // Drawn with by the animation thread, and so let go of only once that thread has been joined:
    // DestroyWindow joins it and then frees the splash and the font; the bar goes with this object,
    // which outlives its window and so comes after that join too.
    mivora::GdiBitmap m_bmpSplash;
    mivora::GdiBitmap m_bmpBar;
    mivora::GdiFont m_font;
    std::wstring m_strPercent;  // the animation thread's own
    RECT m_rcStatus = {0, 0, 0, 0};
    RECT m_rcPercent = {0, 0, 0, 0};
    RECT m_rcBar = {0, 0, 0, 0};

protected:
    BOOL OnInitDialog() override;
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override;
    void OnDestroy() override { DestroyWindow(); }
    void EndModalLoop() override { EndFromAnyThread(0); }
    HWND OwnerWindow() const override { return SharedWindow(); }

private:
    void OnPaint();
    void FitAndCentre();

    mivora::Thread m_worker;
    mivora::Thread m_animation;
    mivora::Event m_stopAnimation;
};

unsigned __stdcall AnimationThreadProc(void* param);
