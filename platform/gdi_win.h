// Owners of GDI resources: GDI objects, memory device contexts and window device contexts, and the
// selection of an object into a device context.
#pragma once

#include <windows.h>

#include "platform/unique_owner_win.h"

namespace mivora {

// Bitmaps, regions, fonts, brushes: anything DeleteObject frees. T is the handle type held (HRGN,
// HBITMAP, ...), so that an owner of a region hands out an HRGN.
template <class T = HGDIOBJ>
struct GdiObjectTraits {
    using Type = T;
    static T Invalid() { return nullptr; }
    static bool Close(T object) { return ::DeleteObject(object) != FALSE; }
};
using GdiObject = UniqueOwner<GdiObjectTraits<>>;
using GdiBitmap = UniqueOwner<GdiObjectTraits<HBITMAP>>;
using GdiFont = UniqueOwner<GdiObjectTraits<HFONT>>;
using GdiRegion = UniqueOwner<GdiObjectTraits<HRGN>>;

// A DC made by CreateCompatibleDC: MemoryDc dc(::CreateCompatibleDC(other)).
struct MemoryDcTraits {
    using Type = HDC;
    static HDC Invalid() { return nullptr; }
    static bool Close(HDC dc) { return ::DeleteDC(dc) != FALSE; }
};
using MemoryDc = UniqueOwner<MemoryDcTraits>;

// The DC of a window, or of the screen for a null window, from GetDC. Not a UniqueOwner: ReleaseDC
// needs the window as well as the DC, and the owner's traits are stateless. Nor is a window DC ever
// moved or handed on; it is held for one scope and no longer, which is all this class does.
class WindowDc {
public:
    explicit WindowDc(HWND window) : m_window(window), m_dc(::GetDC(window)) {}
    // A DC whose visible region is fetched anew rather than taken over from the DC cache, for a
    // thread that draws on a window while another thread shows, moves or shapes it. A cached DC
    // can keep the region from before such a change when the change lands while the DC is in
    // use (Wine then draws into nothing until the window changes again); excluding an empty
    // region clips nothing but makes GetDCEx compute the region again.
    struct FreshRegion {};
    WindowDc(HWND window, FreshRegion) : m_window(window), m_dc(GetWithFreshRegion(window)) {}
    ~WindowDc() {
        if (m_dc) ::ReleaseDC(m_window, m_dc);
    }
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;

    HDC get() const { return m_dc; }
    explicit operator bool() const { return m_dc != nullptr; }

private:
    static HDC GetWithFreshRegion(HWND window) {
        // GetDCEx owns the region from here on, and deletes it when the DC is released.
        HRGN nothing = ::CreateRectRgn(0, 0, 0, 0);
        if (!nothing) return ::GetDC(window);
        HDC dc = ::GetDCEx(window, nothing, DCX_CACHE | DCX_CLIPSIBLINGS | DCX_EXCLUDERGN);
        if (!dc) ::DeleteObject(nothing);
        return dc;
    }

    HWND m_window;
    HDC m_dc;
};

// Selects an object into a DC for the lifetime of this guard, then puts the old one back: a
// bitmap still selected into a DC can be neither deleted nor selected anywhere else.
class Selection {
public:
    Selection(HDC dc, HGDIOBJ object) : m_dc(dc), m_previous(SelectObject(dc, object)) {}
    ~Selection() {
        if (Ok()) SelectObject(m_dc, m_previous);
    }
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;
    bool Ok() const { return m_previous != nullptr && m_previous != HGDI_ERROR; }

private:
    HDC m_dc;
    HGDIOBJ m_previous;
};

}  // namespace mivora
