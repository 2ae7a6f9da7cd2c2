// Scoped owners of GDI resources: memory device contexts, GDI objects, and the selection of an
// object into a device context.
#pragma once

#include <windows.h>

namespace mivora {

class MemoryDc {
 public:
  explicit MemoryDc(HDC compatibleWith) : m_dc(CreateCompatibleDC(compatibleWith)) {}
  ~MemoryDc() {
    if (m_dc) DeleteDC(m_dc);
  }
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;
  HDC get() const { return m_dc; }

 private:
  HDC m_dc;
};

class GdiObject {
 public:
  explicit GdiObject(HGDIOBJ object = nullptr) : m_object(object) {}
  ~GdiObject() {
    if (m_object) DeleteObject(m_object);
  }
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
  HGDIOBJ get() const { return m_object; }
  HGDIOBJ release() {
    HGDIOBJ object = m_object;
    m_object = nullptr;
    return object;
  }

 private:
  HGDIOBJ m_object;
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
