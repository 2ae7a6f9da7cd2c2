#!/usr/bin/python3
"""tests/ftp/ftpserver.py with one change: with --faults its listings name the slow-* files first.

The launcher downloads files in the order of the server's listing and shows the progress of the
first file only, so a test that watches the bar rise needs a slow first file. pyftpdlib sorts a
listing that it receives as a list, which would put "slow-..." after "Upgrader.exe"; a tuple keeps
the order given here.
"""
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "ftp"))
import ftpserver  # noqa: E402


class SlowFilesFirstFS(ftpserver.FaultyFS):
    def listdir(self, path):
        names = super().listdir(path)
        return tuple(sorted(names, key=lambda name: (not name.startswith("slow-"), name)))


ftpserver.FaultyFS = SlowFilesFirstFS
# `start` runs this file as the server, and `stop` recognises the server by this file's name.
ftpserver.__file__ = os.path.abspath(__file__)

if __name__ == "__main__":
    sys.exit(ftpserver.main())
