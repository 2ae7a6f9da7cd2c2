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
    ~WindowDc() {
        if (m_dc) ::ReleaseDC(m_window, m_dc);
    }
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;

    HDC get() const { return m_dc; }
    explicit operator bool() const { return m_dc != nullptr; }

private:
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
