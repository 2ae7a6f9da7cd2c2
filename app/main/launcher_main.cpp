#include <windows.h>

#include "app/launcher_app.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    CLauncherApp app(instance);
    app.InitInstance();
    return 0;
}
