/*
 * Connects the system's modal dialog loop to a ModalDialog object. DoModal passes the object's
 * address as the creation parameter, and the dialog procedure stores it in the window at
 * WM_INITDIALOG, so that later messages find their object. An end request from another thread
 * travels as a posted message and becomes an EndDialog call on the dialog's own thread.
 */
#include "platform/dialog_win.h"

namespace mivora {

bool RegisterDialogClass(HINSTANCE instance, const wchar_t* className) {
    WNDCLASSW wc;
    ::ZeroMemory(&wc, sizeof(wc));
    ::GetClassInfoW(instance, L"#32770", &wc);
    // Name and instance are replaced after the copy; the window procedure, styles and extra bytes
    // stay those of the system class.
    wc.lpszClassName = className;
    wc.hInstance = instance;
    if (::RegisterClassW(&wc)) return true;
    return ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

INT_PTR ModalDialog::DoModal(HINSTANCE instance, int templateId, HWND parent) {
    return ::DialogBoxParamW(instance, MAKEINTRESOURCEW(templateId), parent, &ModalDialog::DialogProc,
                             reinterpret_cast<LPARAM>(this));
}

void ModalDialog::EndFromAnyThread(INT_PTR result) {
    HWND hWnd = m_hWndShared.load();
    if (hWnd) ::PostMessageW(hWnd, kEndDialogMessage, static_cast<WPARAM>(result), 0);
}

INT_PTR CALLBACK ModalDialog::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    ModalDialog* self;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<ModalDialog*>(lParam);
        ::SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
        self->m_hWnd = hWnd;
        self->m_hWndShared.store(hWnd);
    } else {
        self = reinterpret_cast<ModalDialog*>(::GetWindowLongPtrW(hWnd, DWLP_USER));
    }
    // Messages that arrive before WM_INITDIALOG, such as WM_SETFONT, have no object yet and get
    // the default handling.
    if (!self) return FALSE;

    switch (message) {
        case WM_INITDIALOG: return self->OnInitDialog();
        case kEndDialogMessage: ::EndDialog(hWnd, static_cast<INT_PTR>(wParam)); return TRUE;
        case WM_DESTROY:
            // Cleared before OnDestroy runs, so EndFromAnyThread calls from here on post nothing.
            self->m_hWndShared.store(nullptr);
            self->OnDestroy();
            ::SetWindowLongPtrW(hWnd, DWLP_USER, 0);
            self->m_hWnd = nullptr;
            return FALSE;
        default: break;
    }
    bool handled = false;
    const INT_PTR result = self->OnMessage(message, wParam, lParam, handled);
    if (handled) return result;
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        // Enter and Escape end the dialog at once, as in any dialog.
        ::EndDialog(hWnd, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

}  // namespace mivora
