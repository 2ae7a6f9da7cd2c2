"""Checks of the 32-bit release Launcher.exe: one self-contained file that Windows XP can load."""
import os
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
RELEASE = ROOT / "build" / "win32" / "app" / "Launcher.exe"

# DLLs every Windows from XP SP3 on has.
XP_DLLS = {
    "advapi32.dll", "comctl32.dll", "crypt32.dll", "gdi32.dll", "kernel32.dll", "msimg32.dll",
    "msvcrt.dll", "ole32.dll", "shell32.dll", "user32.dll", "wininet.dll", "ws2_32.dll",
}

# Functions that appeared with Vista or later; a static runtime can pull them in unnoticed.
NOT_ON_XP = {
    "GetTickCount64", "InitializeSRWLock", "AcquireSRWLockExclusive", "AcquireSRWLockShared",
    "ReleaseSRWLockExclusive", "ReleaseSRWLockShared", "TryAcquireSRWLockExclusive",
    "TryAcquireSRWLockShared", "InitializeConditionVariable", "SleepConditionVariableCS",
    "SleepConditionVariableSRW", "WakeConditionVariable", "WakeAllConditionVariable",
    "InitOnceExecuteOnce", "InitOnceBeginInitialize", "InitOnceComplete", "CreateEventExW",
    "CreateMutexExW", "CreateSemaphoreExW", "InitializeCriticalSectionEx", "FlsAlloc", "FlsFree",
    "FlsGetValue", "FlsSetValue", "GetFileInformationByHandleEx", "SetFileInformationByHandle",
    "GetFinalPathNameByHandleW", "CreateSymbolicLinkW", "GetLocaleInfoEx", "LCMapStringEx",
    "CompareStringEx", "GetUserDefaultLocaleName", "CancelIoEx", "GetErrorMode", "SetThreadErrorMode",
    "QueryFullProcessImageNameW", "RegGetValueW", "RegDeleteTreeW", "inet_pton", "inet_ntop",
    "InetPtonW", "InetNtopW", "WSAPoll", "SHGetKnownFolderPath", "TaskDialog", "TaskDialogIndirect",
    "GetSystemTimePreciseAsFileTime", "GetCurrentProcessorNumber", "GetThreadId", "GetProcessId",
    "SetFileCompletionNotificationModes", "CryptAcquireContextEx",
}


@pytest.fixture(scope="module")
def pe_dump():
    assert RELEASE.is_file(), f"missing release build {RELEASE}: run scripts/build"
    return subprocess.run(["i686-w64-mingw32-objdump", "-p", str(RELEASE)], check=True,
                          capture_output=True, text=True).stdout


def imports(dump):
    """{dll: [function, ...]} from objdump's import table listing."""
    table, current = {}, None
    for line in dump.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            current = m.group(1).lower()
            table[current] = []
            continue
        m = re.match(r"\s+[0-9a-f]+\s+(?:[0-9a-f]+\s+)?([A-Za-z_][\w@?]*)\s*$", line)
        if current and m:
            table[current].append(m.group(1))
    return table


def test_is_a_32_bit_gui_program_for_windows_5_1(pe_dump):
    assert "file format pei-i386" in subprocess.run(
        ["i686-w64-mingw32-objdump", "-f", str(RELEASE)], check=True, capture_output=True, text=True).stdout
    fields = dict(re.findall(r"^(\w+)\s+(\S+)", pe_dump, re.M))
    assert fields["MajorOSystemVersion"] == "5" and fields["MinorOSystemVersion"] == "1"
    assert fields["MajorSubsystemVersion"] == "5" and fields["MinorSubsystemVersion"] == "1"
    assert fields["Subsystem"] == "00000002"  # Windows GUI


def test_imports_only_what_windows_xp_has(pe_dump):
    table = imports(pe_dump)
    assert "kernel32.dll" in table and len(table["kernel32.dll"]) > 10, "import table not parsed"
    assert set(table) <= XP_DLLS, f"DLLs beyond Windows XP's: {set(table) - XP_DLLS}"
    used = {f for functions in table.values() for f in functions}
    assert not used & NOT_ON_XP, f"functions Windows XP lacks: {sorted(used & NOT_ON_XP)}"
    # XP's msvcrt.dll has none of the bounds-checked "_s" functions.
    assert not [f for f in table.get("msvcrt.dll", []) if f.endswith("_s")]


def test_needs_no_runtime_dll_beside_it(pe_dump):
    for dll in ("libstdc++-6.dll", "libgcc_s_dw2-1.dll", "libgcc_s_sjlj-1.dll", "libwinpthread-1.dll"):
        assert dll not in pe_dump.lower()
    print(f"release Launcher.exe: {os.path.getsize(RELEASE)} bytes")
