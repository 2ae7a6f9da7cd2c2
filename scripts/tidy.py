"""clang-tidy over the sources scripts/check names, each source's findings kept between runs.

    tidy.py DATABASE_DIR CACHE_DIR OUT_DIR JOBS SOURCE...

A source is checked again only when something clang-tidy reads for it changed: its compile commands
(DATABASE_DIR/compile_commands.json), what the preprocessor makes of it with those flags (every header
it includes, as found), the text of each of those files (comments hold NOLINT, and a finding's line and
column are read from the text the preprocessor reformats), the configuration clang-tidy applies to
it, and clang-tidy's version. Otherwise its log and exit status come from CACHE_DIR, where a failure
is kept as well as a pass, so that a finding is reported at every run until it is fixed.

CACHE_DIR is meant to be shared by every clone on a machine (scripts/check keeps it outside the clone):
the clone's own path (the current directory) is written as a placeholder in every part of the key and
in the kept log, so that a clone at another path finds the entries of one before it, and reads their
findings with its own paths. An entry is one file that holds the digest of its status and log: one cut short,
damaged or of another format is removed and its source checked again.

For each source OUT_DIR gets the log '<path with / as _>.log' and OUT_DIR/status a line with the exit
status. A line per source done tells how far it is ('tidy: 37 of 150 sources (app/x.cpp)'), and the
last how many clang-tidy checked and how many came from the cache, also as the stage runner's line
'cache: ...'.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

TIDY = ["clang-tidy", "--quiet"]
# Bumped when what a key holds or how clang-tidy is run changes, so that no older entry is read as a newer one.
KEY_FORMAT = b"mivora tidy key 2\n"
ENTRY_FORMAT = b"mivora tidy entry 1\n"
# Stands for the clone's path in keys and kept logs.
ROOT_MARK = b"@MIVORA_ROOT@"
# Entries no run used for this long are removed; a hit renews its entry.
KEEP_DAYS = 30
# Flags that make an object or a dependency file, which preprocessing must not write; those after
# which the next argument is their value.
DROPPED = {"-c", "-M", "-MM", "-MD", "-MMD", "-MP"}
DROPPED_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
# A line marker of the preprocessor's output: '# 12 "path/of/file.h" 2'.
MARKER = re.compile(rb'^# \d+ "((?:[^"\\]|\\.)*)"', re.M)


def arguments(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def preprocess_command(args):
    out, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in DROPPED_WITH_VALUE:
            skip = True
        elif arg not in DROPPED and not (arg.startswith("-o") and len(arg) > 2):
            out.append(arg)
    return out + ["-E"]


class Keys:
    """Computes a source's key; the file digests and configurations it reads are shared by all sources."""

    def __init__(self, database_dir, tidy_version, root):
        self.database_dir = database_dir
        self.root = root
        self.tidy_version = tidy_version
        self.lock = threading.Lock()
        self.files = {}
        self.configs = {}
        self.entries = {}
        for entry in json.loads((Path(database_dir) / "compile_commands.json").read_text()):
            source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
            self.entries.setdefault(source, []).append(entry)

    def file_digest(self, path):
        with self.lock:
            if path in self.files:
                return self.files[path]
        try:
            digest = hashlib.sha256(Path(path).read_bytes()).hexdigest()
        except OSError:
            digest = "unreadable"  # a marker's '<built-in>' or '<command-line>'
        with self.lock:
            self.files[path] = digest
        return digest

    def config(self, source):
        """The configuration clang-tidy applies in the source's folder: every .clang-tidy above it
        merged, down to each check's options. With clang-tidy's version in the key, its list of
        checks decides which checks run."""
        folder = os.path.dirname(source)
        with self.lock:
            if folder in self.configs:
                return self.configs[folder]
        dumped = subprocess.run(TIDY + ["-p", self.database_dir, "--dump-config", source], capture_output=True,
                                check=True).stdout
        with self.lock:
            self.configs[folder] = dumped
        return dumped

    def relative(self, data):
        """The bytes with the clone's path replaced by a mark, so that the key is every clone's."""
        return data.replace(self.root, ROOT_MARK)

    def key(self, source):
        """The source's key, or None when it cannot be preprocessed (clang-tidy then says why)."""
        entries = self.entries.get(source)
        if not entries:
            return None
        key = hashlib.sha256(KEY_FORMAT)
        key.update(self.tidy_version)
        key.update(self.relative(self.config(source)))
        key.update(self.relative(source.encode()) + b"\0")
        for entry in entries:
            args = arguments(entry)
            key.update(self.relative(entry["directory"].encode() + b"\0" + b"\0".join(a.encode() for a in args))
                       + b"\0")
            preprocessed = subprocess.run(preprocess_command(args), cwd=entry["directory"], capture_output=True)
            if preprocessed.returncode != 0:
                return None
            key.update(hashlib.sha256(self.relative(preprocessed.stdout)).digest())
            # Relative paths in the markers are the compiler's folder's.
            seen = set()
            for name in MARKER.findall(preprocessed.stdout):
                if name in seen:
                    continue
                seen.add(name)
                path = os.path.join(entry["directory"], name.decode("utf-8", "surrogateescape"))
                key.update(self.relative(name) + b"\0" + self.file_digest(path).encode() + b"\0")
        return key.hexdigest()


def digest(status, log):
    return hashlib.sha256(f"{status}\n".encode() + log).hexdigest()


def store(cache, key, log, status, root):
    """Writes an entry whole or not at all (renamed into place), with its status's and log's digest."""
    log = log.replace(root, ROOT_MARK)
    data = ENTRY_FORMAT + f"{status} {digest(status, log)}\n".encode() + log
    handle, temporary = tempfile.mkstemp(dir=cache, prefix=".new-")
    with os.fdopen(handle, "wb") as f:
        f.write(data)
    os.replace(temporary, cache / (key + ".entry"))


def load(cache, key, root):
    """An entry's (log, status), or None when there is none or it does not hold what it says (cut
    short, damaged, or of another format), which is then removed."""
    path = cache / (key + ".entry")
    try:
        data = path.read_bytes()
    except OSError:
        return None
    head, _, log = data[len(ENTRY_FORMAT):].partition(b"\n")
    words = head.split()
    if not data.startswith(ENTRY_FORMAT) or len(words) != 2 or not re.fullmatch(rb"-?\d+", words[0]) \
            or digest(int(words[0]), log).encode() != words[1]:
        path.unlink(missing_ok=True)
        return None
    now = time.time()
    os.utime(path, (now, now))
    return log.replace(ROOT_MARK, root), int(words[0])


def check(source, keys, database_dir, cache):
    """Returns (log, status, whether it came from the cache)."""
    key = keys.key(source)
    if key is not None:
        kept = load(cache, key, keys.root)
        if kept is not None:
            return kept[0], kept[1], True
    tidy = subprocess.run(TIDY + ["-p", database_dir, source], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    # A clang-tidy ended by a signal (an interrupt, the kernel out of memory) says nothing of the source.
    if key is not None and tidy.returncode >= 0:
        store(cache, key, tidy.stdout, tidy.returncode, keys.root)
    return tidy.stdout, tidy.returncode, False


def prune(cache):
    oldest = time.time() - KEEP_DAYS * 24 * 3600
    for path in cache.iterdir():
        try:
            if path.stat().st_mtime < oldest:
                path.unlink()
        except OSError:
            pass


def main(argv):
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    database_dir, cache, out, jobs, sources = argv[1], Path(argv[2]), Path(argv[3]), int(argv[4]), argv[5:]
    cache.mkdir(parents=True, exist_ok=True)
    out.mkdir(parents=True, exist_ok=True)
    keys = Keys(database_dir, subprocess.run(TIDY[:1] + ["--version"], capture_output=True, check=True).stdout,
                os.getcwd().encode())
    here = os.getcwd() + os.sep
    total, checked, done = len(sources), 0, 0
    print(f"tidy: 0 of {total} sources", flush=True)
    with open(out / "status", "w") as statuses, \
            concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = {pool.submit(check, source, keys, database_dir, cache): source for source in sources}
        for future in concurrent.futures.as_completed(futures):
            source = futures[future]
            log, status, cached = future.result()
            (out / (source.replace("/", "_") + ".log")).write_bytes(log)
            statuses.write(f"{status}\n")
            done += 1
            checked += not cached
            shown = source[len(here):] if source.startswith(here) else source
            print(f"tidy: {done} of {total} sources ({shown}{', unchanged: from the cache' if cached else ''})",
                  flush=True)
    prune(cache)
    print(f"tidy: clang-tidy checked {checked} of {total} sources, {total - checked} unchanged from the cache "
          f"({cache})", flush=True)
    print(f"cache: clang-tidy's findings for {total - checked} of {total} sources", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
