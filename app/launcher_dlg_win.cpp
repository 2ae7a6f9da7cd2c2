#include "app/launcher_dlg.h"

#include "app/region_win.h"
#include "app/splash_geometry.h"
#include "platform/gdi_win.h"
#include "platform/system_win.h"
#include "res/resource.h"
#include "update/launch_paths.h"

using namespace mivora;

namespace {

constexpr COLORREF kTextColour = RGB(50, 50, 50);
constexpr COLORREF kBarKeyColour = RGB(255, 0, 0);
constexpr DWORD kFramePauseMs = 50;

RECT ToRect(const SplashRect& r) { return RECT{r.left, r.top, r.right, r.bottom}; }

// The maker's public key, embedded when the launcher was built with one.
std::string LoadPublicKey() {
    HRSRC info = ::FindResourceW(nullptr, MAKEINTRESOURCEW(IDR_PUBLIC_KEY), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (!info) return std::string();
    HGLOBAL data = ::LoadResource(nullptr, info);
    const void* bytes = data ? ::LockResource(data) : nullptr;
    if (!bytes) return std::string();
    return std::string(static_cast<const char*>(bytes), ::SizeofResource(nullptr, info));
}

int ScreenDpi() {
    const WindowDc screen(nullptr);
    return screen ? ::GetDeviceCaps(screen.get(), LOGPIXELSY) : 96;
}

// 9 points in the screen's resolution, as a point-size font is made.
HFONT CreateStatusFont() {
    const int dpi = ScreenDpi();
    LOGFONTW font;
    ::ZeroMemory(&font, sizeof(font));
    font.lfHeight = -(dpi * 90 / 720);
    font.lfCharSet = DEFAULT_CHARSET;
    ::lstrcpynW(font.lfFaceName, L"굴림", LF_FACESIZE);
    return ::CreateFontIndirectW(&font);
}

}  // namespace

CLauncherDlg::CLauncherDlg() {
    m_hIcon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME));
    m_font.reset(CreateStatusFont());
    // The FTP client's file-error message belongs to this window.
    SetFileErrorBox(
        [this](const std::wstring& text) { ShowMessageBox(OwnerWindow(), text, MB_OK | MB_ICONEXCLAMATION); });
}

CLauncherDlg::~CLauncherDlg() {
    // Owned by the user-interface thread, which took it before the window existed and runs this.
    if (m_hMutex) ::ReleaseMutex(m_hMutex.get());
}

INT_PTR CLauncherDlg::DoModal() {
    return ModalDialog::DoModal(::GetModuleHandleW(nullptr), IDD_LAUNCHER_DIALOG, nullptr);
}

BOOL CLauncherDlg::OnInitDialog() {
    ::SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    ::SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    // An older launcher of the product kept a language index here. It is read for compatibility but
    // has no effect: the texts follow the system's default language.
    std::vector<std::uint8_t> languageIndex;
    ReadRegistryBytes(HKEY_CURRENT_USER, L"SOFTWARE\\TENVIK\\KORVEL2\\KORVEL", L"LanguageIdx", languageIndex);

    LoadStatusTexts(g_nLanguageCode, StatusTexts());

    const std::wstring appDir = DirectoryOf(ModuleFilePath());
    SetAppFolder(appDir);
    SetPatchFolder(PatchDirectoryOf(appDir));

    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    m_bmpSplash.reset(::LoadBitmapW(instance, MAKEINTRESOURCEW(IDB_SPLASH)));
    m_bmpBar.reset(::LoadBitmapW(instance, MAKEINTRESOURCEW(IDB_PROGRESS_BAR)));

    FitAndCentre();
    // Without a region (no splash) the window simply stays rectangular.
    // The window owns the region once SetWindowRgn has taken it.
    GdiRegion region(RegionFromKeyedBitmap(m_bmpSplash.get()));
    if (region && ::SetWindowRgn(m_hWnd, region.get(), TRUE)) region.release();

    m_rcStatus = ToRect(kSplashStatusRect);
    m_rcBar = ToRect(kSplashBarRect);
    m_rcPercent = ToRect(kSplashPercentRect);
    SetRootKeys(LoadPublicKey());

    m_worker.Start(&UpdateThreadProc, static_cast<CLauncherCore*>(this));
    m_animation.Start(&AnimationThreadProc, this);
    return TRUE;
}

// The client area holds the splash image exactly (the template's dialog units depend on the font),
// and the window sits in the middle of the primary monitor's work area.
void CLauncherDlg::FitAndCentre() {
    BITMAP info;
    int width = 440, height = 248;
    if (m_bmpSplash && ::GetObjectW(m_bmpSplash.get(), sizeof(info), &info)) {
        width = info.bmWidth;
        height = info.bmHeight;
    }
    RECT frame = {0, 0, width, height};
    ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE)));
    const int frameWidth = frame.right - frame.left;
    const int frameHeight = frame.bottom - frame.top;
    RECT work;
    if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
        work = RECT{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    }
    const int x = work.left + (work.right - work.left - frameWidth) / 2;
    const int y = work.top + (work.bottom - work.top - frameHeight) / 2;
    ::SetWindowPos(m_hWnd, nullptr, x, y, frameWidth, frameHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CLauncherDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
    (void)wParam;
    (void)lParam;
    switch (message) {
        case WM_PAINT:
            handled = true;
            OnPaint();
            return TRUE;
        case WM_ERASEBKGND:
            // Nothing is erased: the animation thread paints every pixel, every frame.
            handled = true;
            ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, TRUE);
            return TRUE;
        case WM_QUERYDRAGICON: handled = true; return reinterpret_cast<INT_PTR>(m_hIcon);
        default: return FALSE;
    }
}

void CLauncherDlg::OnPaint() {
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(m_hWnd, &paint);
    if (::IsIconic(m_hWnd)) {
        ::SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        RECT client;
        ::GetClientRect(m_hWnd, &client);
        const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
        const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
        ::DrawIcon(dc, x, y, m_hIcon);
    }
    ::EndPaint(m_hWnd, &paint);
}

void CLauncherDlg::DestroyWindow() {
    m_stopAnimation.Set();
    m_animation.Join();
    m_bmpSplash.reset();
    m_font.reset();
}

unsigned __stdcall AnimationThreadProc(void* param) {
    static_cast<CLauncherDlg*>(param)->AnimateSplash();
    return 0;
}

void CLauncherDlg::AnimateSplash() {
    const HWND window = m_hWnd;
    // The window keeps the size of the splash (FitAndCentre) from before this thread starts.
    RECT client;
    ::GetClientRect(window, &client);
    const int w = client.right - client.left;
    const int h = client.bottom - client.top;

    // Every frame is composed off-screen and reaches the window in one copy. The back buffer and the
    // DCs that compose it are made once, in the screen's format, for the whole animation.
    MemoryDc frame(::CreateCompatibleDC(nullptr)), splash(::CreateCompatibleDC(nullptr)),
        bar(::CreateCompatibleDC(nullptr));
    GdiObject backBuffer(::CreateCompatibleBitmap(WindowDc(nullptr).get(), w, h));
    Selection frameFont(frame.get(), m_font.get());
    Selection frameBitmap(frame.get(), backBuffer.get());
    Selection splashBitmap(splash.get(), m_bmpSplash.get());
    Selection barBitmap(bar.get(), m_bmpBar.get());
    ::SetTextColor(frame.get(), kTextColour);
    ::SetBkMode(frame.get(), TRANSPARENT);
    const int barWidth = m_rcBar.right - m_rcBar.left;
    const int barHeight = m_rcBar.bottom - m_rcBar.top;

    // A frame is composed again only when what it shows has changed; it is copied to the window
    // every time, which is what keeps the window's picture whole under other windows.
    const std::wstring* shownStatus = nullptr;
    int shownProgress = -1;
    do {
        const std::wstring* status = CurrentStatus();
        const int progress = Progress();  // once: the text and the bar agree
        if (status != shownStatus || progress != shownProgress) {
            shownStatus = status;
            shownProgress = progress;
            ::BitBlt(frame.get(), 0, 0, w, h, splash.get(), 0, 0, SRCCOPY);
            if (status) {
                ::DrawTextW(frame.get(), status->c_str(), static_cast<int>(status->size()), &m_rcStatus, DT_CENTER);
            }

            m_strPercent = PercentText(progress);
            ::DrawTextW(frame.get(), m_strPercent.c_str(), static_cast<int>(m_strPercent.size()), &m_rcPercent,
                        DT_CENTER);

            const int filled = BarWidth(progress, ProgressMax(), barWidth);
            // The whole bar image is squeezed into the filled length; its pure red corners are left out.
            if (filled > 0) {
                ::TransparentBlt(frame.get(), m_rcBar.left, m_rcBar.top, filled, barHeight, bar.get(), 0, 0, barWidth,
                                 barHeight, kBarKeyColour);
            }
        }

        // The window's DC is taken for each frame with its visible region fetched anew: the window
        // is shown, and later owns message boxes, while this thread draws (platform/gdi_win.h).
        const WindowDc windowDc(window, WindowDc::FreshRegion{});
        ::BitBlt(windowDc.get(), 0, 0, w, h, frame.get(), 0, 0, SRCCOPY);
    } while (!m_stopAnimation.Wait(kFramePauseMs));
}
