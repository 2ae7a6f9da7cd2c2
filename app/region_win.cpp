#include "app/region_win.h"

#include "app/region_scan.h"
#include "platform/gdi_win.h"

namespace mivora {

HRGN RegionFromKeyedBitmap(HBITMAP bitmap) {
    if (!bitmap) return nullptr;

    MemoryDc sectionDc(CreateCompatibleDC(nullptr));
    if (!sectionDc.get()) return nullptr;

    BITMAP source{};
    if (GetObject(bitmap, sizeof(source), &source) == 0 || source.bmWidth <= 0 || source.bmHeight == 0) {
        return nullptr;
    }
    const LONG width = source.bmWidth;
    const LONG height = source.bmHeight < 0 ? -source.bmHeight : source.bmHeight;

    // A 32-bit bottom-up copy gives one known pixel layout whatever the source's depth.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* sectionBits = nullptr;
    GdiObject section(CreateDIBSection(sectionDc.get(), &info, DIB_RGB_COLORS, &sectionBits, nullptr, 0));
    if (!section.get() || !sectionBits) return nullptr;
    Selection sectionSelected(sectionDc.get(), section.get());
    if (!sectionSelected.Ok()) return nullptr;

    MemoryDc sourceDc(CreateCompatibleDC(sectionDc.get()));
    if (!sourceDc.get()) return nullptr;
    Selection sourceSelected(sourceDc.get(), bitmap);
    if (!sourceSelected.Ok()) return nullptr;  // e.g. the bitmap is selected into another DC

    if (!BitBlt(sectionDc.get(), 0, 0, width, height, sourceDc.get(), 0, 0, SRCCOPY)) return nullptr;
    GdiFlush();  // the blit may still be queued; the scan reads the section's memory directly

    BITMAP copy{};
    if (GetObject(section.get(), sizeof(copy), &copy) == 0 || !copy.bmBits) return nullptr;

    GdiObject result(CreateRectRgn(0, 0, 0, 0));
    if (!result.get()) return nullptr;
    bool failed = false;
    const PixelGrid grid{static_cast<const std::uint8_t*>(copy.bmBits), static_cast<int>(width),
                         static_cast<int>(height), static_cast<std::size_t>(copy.bmWidthBytes)};
    ScanKeyedRegion(grid, [&](const std::uint8_t* data, std::size_t size, std::uint32_t) {
        if (failed) return;
        GdiObject batch(ExtCreateRegion(nullptr, static_cast<DWORD>(size), reinterpret_cast<const RGNDATA*>(data)));
        if (!batch.get() || CombineRgn(static_cast<HRGN>(result.get()), static_cast<HRGN>(result.get()),
                                       static_cast<HRGN>(batch.get()), RGN_OR) == ERROR) {
            failed = true;
        }
    });
    // Half a shape would leave a window with holes in odd places; better none at all.
    if (failed) return nullptr;
    return static_cast<HRGN>(result.release());
}

}  // namespace mivora
