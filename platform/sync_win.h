// Events, critical sections and threads over plain Win32 (the 32-bit release is built without
// std::thread, whose runtime imports functions Windows XP lacks).
#pragma once

#include <windows.h>

#include "platform/handle_win.h"

namespace mivora {

// A manual-reset event: once set it stays set, so a late waiter still sees it.
class Event {
public:
    Event() : m_h(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    void Set() { ::SetEvent(m_h.get()); }
    bool IsSet() const { return ::WaitForSingleObject(m_h.get(), 0) == WAIT_OBJECT_0; }
    // True when the event was set within timeoutMs.
    bool Wait(DWORD timeoutMs) const { return ::WaitForSingleObject(m_h.get(), timeoutMs) == WAIT_OBJECT_0; }
    HANDLE get() const { return m_h.get(); }

private:
    UniqueHandle m_h;
};

class CriticalSection {
public:
    CriticalSection() { ::InitializeCriticalSection(&m_cs); }
    ~CriticalSection() { ::DeleteCriticalSection(&m_cs); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Enter() { ::EnterCriticalSection(&m_cs); }
    void Leave() { ::LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

class ScopedLock {
public:
    explicit ScopedLock(CriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
    ~ScopedLock() { m_cs.Leave(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    CriticalSection& m_cs;
};

using ThreadProc = unsigned(__stdcall*)(void*);

// A thread with an owner. The destructor does not wait: the owner joins (or decides, and documents,
// why the thread can outlive it) before the objects the thread uses go away.
class Thread {
public:
    Thread() = default;
    Thread(Thread&&) = default;
    Thread& operator=(Thread&&) = default;

    // Starts proc(param) at normal priority. False when no thread could be made.
    bool Start(ThreadProc proc, void* param);
    // True when the thread has ended (at once when none was started).
    bool Join(DWORD timeoutMs = INFINITE) const;
    bool Started() const { return static_cast<bool>(m_h); }
    HANDLE get() const { return m_h.get(); }

private:
    UniqueHandle m_h;
};

}  // namespace mivora
