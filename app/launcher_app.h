// The application: language, single-instance test, window class, and the launcher window's run.
#pragma once

#include <windows.h>

class CLauncherApp {
public:
    explicit CLauncherApp(HINSTANCE instance) : m_hInstance(instance) {}
    // Runs the whole launcher; always FALSE (the process then ends).
    BOOL InitInstance();

private:
    HINSTANCE m_hInstance;
};
