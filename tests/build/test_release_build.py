"""Checks of the 32-bit release Launcher.exe: one self-contained file that Windows XP can load."""
import os
import re
import struct
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
RELEASE = ROOT / "build" / "win32" / "app" / "Launcher.exe"
# The same release built to trust the throwaway test key: what the whole-program tests run.
TESTED_RELEASE = ROOT / "build" / "win32-test" / "app" / "Launcher.exe"
TEST_PUBLIC_KEY = ROOT / "build" / "testkeys" / "public.pem"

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


def sections(path):
    """{name: raw bytes} of a PE file's sections."""
    data = Path(path).read_bytes()
    header = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[header:header + 4] == b"PE\0\0", f"{path} is no PE file"
    count, optional_size = struct.unpack_from("<H", data, header + 6)[0], struct.unpack_from("<H", data, header + 20)[0]
    table = header + 24 + optional_size
    found = {}
    for i in range(count):
        entry = table + 40 * i
        name = data[entry:entry + 8].rstrip(b"\0").decode()
        raw_size, raw_offset = struct.unpack_from("<II", data, entry + 16)
        found[name] = data[raw_offset:raw_offset + raw_size]
    return found


def test_the_tested_release_is_the_shipped_code_trusting_the_test_key():
    """The tests run build/win32-test: the win32 preset's code byte for byte, whose resources hold the
    test key, which the shipped build must never trust."""
    for path in (RELEASE, TESTED_RELEASE, TEST_PUBLIC_KEY):
        assert path.is_file(), f"missing {path}: run scripts/build"
    shipped, tested = sections(RELEASE), sections(TESTED_RELEASE)
    assert ".text" in shipped and ".rsrc" in shipped, sorted(shipped)
    assert sorted(shipped) == sorted(tested)
    differing = [name for name in shipped if name != ".rsrc" and shipped[name] != tested[name]]
    assert differing == [], f"sections that differ beyond the resources: {differing}"
    key = TEST_PUBLIC_KEY.read_bytes()
    assert key in tested[".rsrc"], "the tested release does not hold the test key"
    assert key not in shipped[".rsrc"], "the shipped release trusts the throwaway test key"
