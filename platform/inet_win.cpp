/*
 * Moves a WinINet handle between owners. The new handle is stored before the old one is closed,
 * and self-assignment leaves the handle alone.
 */
#include "platform/inet_win.h"

namespace mivora {

InternetHandle& InternetHandle::operator=(InternetHandle&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

HINTERNET InternetHandle::release() {
    HINTERNET handle = m_handle;
    m_handle = nullptr;
    return handle;
}

BOOL InternetHandle::reset(HINTERNET handle) {
    HINTERNET old = m_handle;
    m_handle = handle;
    return old ? InternetCloseHandle(old) : TRUE;
}

}  // namespace mivora
