// A modal dialog over DialogBoxParamW, for a window object that outlives its HWND.
//
// The dialog runs its modal loop on the thread that calls DoModal (the user-interface thread). Any
// thread may end it with EndFromAnyThread: the request is posted to the dialog, whose procedure calls
// EndDialog on its own thread.
#pragma once

#include <windows.h>

#include <atomic>

namespace mivora {

// Registers `className` as a copy of the system dialog class "#32770" (same window procedure, styles
// and extra bytes), so a dialog template can name it. False when the class could not be registered
// (an existing registration of the same class counts as success).
bool RegisterDialogClass(HINSTANCE instance, const wchar_t* className);

class ModalDialog {
public:
    virtual ~ModalDialog() = default;

    // Creates the dialog from the template and runs it until it ends; -1 when it could not be created.
    INT_PTR DoModal(HINSTANCE instance, int templateId, HWND parent);
    // Posts the end of the modal loop with this result; safe from any thread, and a no-op once the
    // window is gone.
    void EndFromAnyThread(INT_PTR result);

    HWND m_hWnd = nullptr;  // for the dialog's own thread

    // The window as other threads may see it: null before it exists and once it is being destroyed.
    HWND SharedWindow() const { return m_hWndShared.load(); }

protected:
    // WM_INITDIALOG. Return TRUE to let the system set the focus.
    virtual BOOL OnInitDialog() { return TRUE; }
    // Called for every message before the default handling; set handled to claim it.
    virtual INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
        (void)message;
        (void)wParam;
        (void)lParam;
        (void)handled;
        return FALSE;
    }
    // WM_DESTROY: the window is going away; release what the window owns.
    virtual void OnDestroy() {}

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

    // The HWND as other threads see it: null before the window exists and after it is destroyed.
    std::atomic<HWND> m_hWndShared{nullptr};
};

// Private message that carries an end request from another thread; wParam holds the result.
constexpr UINT kEndDialogMessage = WM_APP + 1;

}  // namespace mivora
