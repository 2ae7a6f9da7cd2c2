#include "platform/sync_win.h"

#include <process.h>

namespace mivora {

bool Thread::Start(ThreadProc proc, void* param) {
    // _beginthreadex rather than CreateThread: the thread may use the C runtime.
    const uintptr_t h = ::_beginthreadex(nullptr, 0, proc, param, 0, nullptr);
    m_h.reset(reinterpret_cast<HANDLE>(h));
    return static_cast<bool>(m_h);
}

bool Thread::Join(DWORD timeoutMs) const {
    if (!m_h) return true;
    return ::WaitForSingleObject(m_h.get(), timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace mivora
