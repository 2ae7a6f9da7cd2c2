// Resource identifiers of the launcher.
#pragma once

#define IDD_LAUNCHER_DIALOG 102
#define IDR_MAINFRAME 131
#define IDB_SPLASH 136
#define IDB_PROGRESS_BAR 139
// The maker's public key (PEM) that upgrade packages must be signed with; absent in a build without one.
#define IDR_PUBLIC_KEY 200
