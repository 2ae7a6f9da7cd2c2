"""A temporary app folder with the launcher and the recording test programs."""
import json
import pathlib
import shutil

from .common import LAUNCHER, MAIN_PROGRAM, SETTINGS_FILE, UPGRADER
from .paths import wine_path
from .releases import folder_files
from .settings_file import parse_profile_text, profile_bytes


START_RECORD_SUFFIX = ".started.json"


def read_start_records(program_path):
    """The start records a test program (recorder.exe under any name) left beside itself: one dict
    per start, oldest first."""
    record_path = pathlib.Path(str(program_path) + START_RECORD_SUFFIX)
    if not record_path.exists():
        return []
    text = record_path.read_bytes().decode("utf-8")
    # A line is whole once its newline is there; a start that is writing right now is left out.
    return [json.loads(line) for line in text.split("\n")[:-1] if line.strip()]


def keep_alive(program_path, milliseconds):
    """Makes a recorder stay alive for a while after it has recorded its start."""
    pathlib.Path(str(program_path) + ".stay").write_text(str(int(milliseconds)))


class AppFolder:
    """A launcher's folder: Launcher.exe, the recording main program, the settings file and Patch\\."""

    def __init__(self, path, launcher_exe, recorder_exe, main_program=True):
        self.path = pathlib.Path(path)
        self.path.mkdir(parents=True, exist_ok=True)
        self.recorder_exe = pathlib.Path(recorder_exe)
        self.launcher = self.path / LAUNCHER
        shutil.copy2(launcher_exe, self.launcher)
        self.main_program = self.path / MAIN_PROGRAM
        self.settings_path = self.path / SETTINGS_FILE
        self.patch = self.path / "Patch"
        if main_program:
            self.install_main_program()

    def install_main_program(self):
        shutil.copy2(self.recorder_exe, self.main_program)

    def remove_main_program(self):
        self.main_program.unlink(missing_ok=True)

    def install_upgrader(self):
        """Puts the recorder into Patch\\ as Upgrader.exe (normally a download does this)."""
        self.patch.mkdir(exist_ok=True)
        target = self.patch / UPGRADER
        shutil.copy2(self.recorder_exe, target)
        return target

    def patch_files(self):
        """{name: bytes} of the files in Patch\\, leaving out the upgrader's start record."""
        return {name: data for name, data in folder_files(self.patch).items()
                if not name.endswith(START_RECORD_SUFFIX)}

    def main_program_starts(self):
        return read_start_records(self.main_program)

    def upgrader_starts(self):
        return read_start_records(self.patch / UPGRADER)

    def forget_starts(self):
        """Removes the start records of the main program and the upgrader, for a test that starts
        the launcher again."""
        for program in (self.main_program, self.patch / UPGRADER):
            pathlib.Path(str(program) + START_RECORD_SUFFIX).unlink(missing_ok=True)

    def read_settings(self):
        """The settings file, or None when there is none."""
        if not self.settings_path.exists():
            return None
        return parse_profile_text(self.settings_path.read_bytes())

    def write_settings(self, values, encoding="ascii", section="MIVORA"):
        self.settings_path.write_bytes(profile_bytes({section: values}, encoding))

    def wine_path(self, name=""):
        return wine_path(self.path / name) if name else wine_path(self.path)
