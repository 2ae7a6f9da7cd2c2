"""Runs the long commands of scripts/demo, scripts/test and scripts/build as stages a person can follow.

Each stage prints one line when it starts (what it does and where its log goes) and one when it ends
(how long it took). Everything the command writes goes to the stage's log file; the terminal gets a
short progress note taken from that output: a build's [n/N] step, the package apt is fetching or
setting up, debootstrap's current step, a test runner's position. On a terminal the note is one line
updated in place; otherwise (CI, a pipe) a line at most every MIVORA_PROGRESS_SECONDS (default 10)
seconds when the note changed, and again after six intervals of the same, so that a log of the run
stays short. A failing stage prints the end of its log.

A stage may count tests from what its runner printed (ctest's summary, a JUnit XML file from
pytest, pytest's closing line, the fuzz script's and the static checks' lines); the summary table
at the end shows each stage's counts and time, and what of it came from a cache: ccache's hit rate
over the stage's compiles (from CCACHE_STATSLOG, a file of each stage's own), and each 'cache: ...'
line the stage printed (kept clang-tidy findings, a Debian tree reused or made). The last line is the
plain total 'N passed, N failed, N skipped'. The exit status of a run is non-zero when any stage failed.

This module needs nothing but Python's standard library: it runs before any package is installed.
"""
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

TAIL_LINES = 40
TAIL_WIDTH = 300
NOTE_WIDTH = 110
# Without a terminal, a note that has not changed is repeated after this many intervals.
HEARTBEAT = 6


def seconds_text(seconds):
    if seconds < 60:
        return f"{seconds:.1f} s"
    minutes, rest = divmod(int(round(seconds)), 60)
    return f"{minutes} min {rest:02d} s"


def shorten(text, width):
    text = " ".join(text.split())
    return text if len(text) <= width else text[:width - 3] + "..."


class Progress:
    """Turns a command's output, line by line, into a short note of how far it is."""

    NINJA = re.compile(r"^\[(\d+)/(\d+)\]\s*(.*)")
    APT_GET = re.compile(r"^Get:(\d+)\s+\S+\s+(.*?)(?:\s+\[[^\]]*\])?$")
    APT_TOTAL = re.compile(r"(\d+) newly installed")
    DPKG = re.compile(r"^(Unpacking|Setting up|Preparing to unpack)\s+(\S+)")
    DEBOOTSTRAP = re.compile(r"^I: (.*)")
    CTEST = re.compile(r"^\s*(\d+)/(\d+) Test\s+#\d+:\s+(\S+)\s.*?(Passed|Failed|Not Run|Timeout|Exception)")
    PYTEST = re.compile(r"^(\S+::\S+).*?\s(PASSED|FAILED|ERROR|SKIPPED|XFAIL|XPASS)\s+\[\s*(\d+)%\]")
    # pytest-xdist's: "[gw1] [ 45%] PASSED e2e/test_splash.py::test_korean"
    PYTEST_XDIST = re.compile(r"^\[gw\d+\] \[\s*(\d+)%\] (PASSED|FAILED|ERROR|SKIPPED|XFAIL|XPASS) (\S+::\S+)")
    FUZZ = re.compile(r"^(fuzz_\S+): (.*)")

    def __init__(self):
        self.note = ""
        self.apt_total = None
        self.apt_fetched = 0
        self.dpkg_done = 0
        self.tests = {"PASSED": 0, "FAILED": 0, "ERROR": 0, "SKIPPED": 0}

    def feed(self, line):
        line = line.rstrip()
        if not line:
            return
        m = self.NINJA.match(line)
        if m:
            self.note = f"[{m[1]}/{m[2]}] {m[3]}"
            return
        m = self.APT_TOTAL.search(line)
        if m:
            self.apt_total = int(m[1])
            return
        m = self.APT_GET.match(line)
        if m:
            self.apt_fetched += 1
            words = m[2].split()
            # "Get:7 http://host/debian bookworm/main amd64 cmake amd64 3.25.1-1": the package's name.
            what = words[2] if len(words) >= 3 and "/" in words[0] else " ".join(words[:2])
            self.note = f"fetching {what}" + (f" ({self.apt_fetched} of {self.apt_total})" if self.apt_total else "")
            return
        m = self.DPKG.match(line)
        if m:
            if m[1] == "Setting up":
                self.dpkg_done += 1
            name = m[2].split(":")[0] if m[2].endswith(":amd64") or m[2].endswith(":i386") else m[2]
            count = f" ({self.dpkg_done} of {self.apt_total})" if self.apt_total and m[1] == "Setting up" else ""
            self.note = f"{m[1].lower()} {name}{count}"
            return
        m = self.DEBOOTSTRAP.match(line)
        if m:
            self.note = f"debootstrap: {m[1]}"
            return
        m = self.CTEST.match(line)
        if m:
            self.note = f"[{m[1]}/{m[2]}] {m[3]} {m[4].lower()}"
            return
        m = self.PYTEST.match(line)
        if m:
            self._test(m[1], m[2], m[3])
            return
        m = self.PYTEST_XDIST.match(line)
        if m:
            self._test(m[3], m[2], m[1])
            return
        m = self.FUZZ.match(line)
        if m:
            self.note = f"{m[1]}: {m[2]}"
            return
        # Output of another kind: its latest line says best where the command is.
        self.note = line

    def _test(self, name, outcome, percent):
        self.tests[outcome if outcome in self.tests else "PASSED"] += 1
        failed = self.tests["FAILED"] + self.tests["ERROR"]
        self.note = f"{percent}% {self.tests['PASSED']} passed, {failed} failed: {name}"


class Counts:
    def __init__(self, passed=0, failed=0, skipped=0):
        self.passed, self.failed, self.skipped = passed, failed, skipped


def count_ctest(text, _stage):
    m = re.findall(r"\d+% tests passed, (\d+) tests? failed out of (\d+)", text)
    if not m:
        return None
    failed, total = (int(x) for x in m[-1])
    skipped = len(re.findall(r"\*\*\*Skipped|Not Run.*Disabled", text))
    return Counts(total - failed - skipped, failed, skipped)


def count_pytest(text, stage):
    """From the JUnit XML file the stage named, else from pytest's closing line."""
    if stage.junit and Path(stage.junit).is_file():
        try:
            root = ElementTree.parse(stage.junit).getroot()
        except ElementTree.ParseError:
            root = None
        if root is not None:
            suites = [root] if root.tag == "testsuite" else list(root.iter("testsuite"))
            total = sum(int(s.get("tests", 0)) for s in suites)
            failed = sum(int(s.get("failures", 0)) + int(s.get("errors", 0)) for s in suites)
            skipped = sum(int(s.get("skipped", 0)) for s in suites)
            return Counts(total - failed - skipped, failed, skipped)
    closing = [line for line in text.splitlines() if re.search(r"\d+ (passed|failed|error|skipped)", line)
               and re.search(r" in [\d.]+s", line)]
    if not closing:
        return None
    words = dict((kind, int(n)) for n, kind in re.findall(r"(\d+) (passed|failed|errors?|skipped|xfailed|xpassed)",
                                                          closing[-1]))
    return Counts(words.get("passed", 0) + words.get("xfailed", 0) + words.get("xpassed", 0),
                  words.get("failed", 0) + words.get("error", 0) + words.get("errors", 0), words.get("skipped", 0))


def count_fuzz(text, _stage):
    passed = len(re.findall(r"^fuzz_\S+: .*nothing found$", text, re.M))
    failed = len(re.findall(r"^fuzz_\S+: (FAILED|no such target)", text, re.M))
    if re.search(r"^fuzz: the fuzz preset did not build", text, re.M):
        failed += 1
    return Counts(passed, failed) if passed or failed else None


def count_checks(text, _stage):
    """The static checks: one line 'name: ...' each; a passing one ends 'nothing found' or 'all formatted'."""
    seen, passed = set(), set()
    for name, rest in re.findall(r"^([a-z]+): (.*)$", text, re.M):
        if name in ("error", "warning", "note", "fatal", "cache"):
            continue  # a finding a check printed, or what came from a cache: not a check's own line
        seen.add(name)
        if rest.endswith("nothing found") or rest.endswith("all formatted"):
            passed.add(name)
    if not seen:
        return None
    return Counts(len(passed), len(seen - passed))


# ccache's results for one compile, as its statistics log (CCACHE_STATSLOG) names them.
CCACHE_HITS = {"direct_cache_hit", "preprocessed_cache_hit"}
CCACHE_MISS = "cache_miss"


def ccache_text(statslog):
    """The share of a stage's compiles that ccache answered from its store, or None when it compiled
    nothing through ccache. The log holds a '# source' line per compile, then that compile's counters."""
    try:
        text = Path(statslog).read_text(errors="replace")
    except OSError:
        return None
    hits = misses = 0
    for record in re.split(r"^# .*$", text, flags=re.M):
        counters = set(record.split())
        if counters & CCACHE_HITS:
            hits += 1
        elif CCACHE_MISS in counters:
            misses += 1
    if hits + misses == 0:
        return None
    return f"ccache {100 * hits // (hits + misses)}% ({hits} of {hits + misses} compiles)"


def cache_text(text, statslog):
    """What of a stage came from a cache: ccache's hit rate, and each line 'cache: WHAT' the stage
    printed itself (clang-tidy's kept findings, a Debian tree reused or made)."""
    parts = [ccache_text(statslog)] + re.findall(r"^cache: (.+?)\s*$", text, re.M)
    return "; ".join(p for p in parts if p) or None


# "one" counts a stage as one check that its exit status passes or fails.
COUNTERS = {"ctest": count_ctest, "pytest": count_pytest, "fuzz": count_fuzz, "checks": count_checks}


class Stage:
    def __init__(self, number, title, log, count, junit):
        self.number, self.title, self.log, self.count, self.junit = number, title, log, count, junit
        self.status = None
        self.seconds = 0.0
        self.counts = None
        self.cache = None

    @property
    def ok(self):
        return self.status == 0 and (self.counts is None or self.counts.failed == 0)


class Runner:
    def __init__(self, name, log_dir, out=None, tty=None, interval=None):
        self.name = name
        self.log_dir = Path(log_dir)
        self.out = out or sys.stdout
        self.tty = self.out.isatty() if tty is None else tty
        if interval is None:
            interval = float(os.environ.get("MIVORA_PROGRESS_SECONDS", "10"))
        self.interval = interval
        self.stages = []
        self.started = time.monotonic()
        self.log_dir.mkdir(parents=True, exist_ok=True)
        for old in [*self.log_dir.glob("*.log"), *self.log_dir.glob("*.ccache")]:
            old.unlink()

    def say(self, text=""):
        self.out.write(text + "\n")
        self.out.flush()

    def _note(self, text, final=False):
        if self.tty:
            width = max(40, shutil.get_terminal_size((120, 24)).columns - 1)
            self.out.write("\r\033[K" + ("" if final else "    " + shorten(text, width - 4)))
        else:
            self.out.write("    " + text + "\n")
        self.out.flush()

    def run(self, title, command, *, count=None, junit=None, follow=(), env=None, cwd=None, slug=None):
        """Runs one stage; returns it (its status, seconds and counts set)."""
        number = len(self.stages) + 1
        slug = slug or re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-")[:48]
        log = self.log_dir / f"{number:02d}-{slug}.log"
        stage = Stage(number, title, log, count, junit)
        self.stages.append(stage)
        if junit:
            Path(junit).unlink(missing_ok=True)
        self.say(f"[{number}] {title} ... (log: {log})")
        started = time.monotonic()
        progress = Progress()
        lines = queue.Queue()
        followed = {Path(p): Path(p).stat().st_size if Path(p).exists() else 0 for p in follow}
        # Every compile ccache runs for this stage writes its result here.
        statslog = log.with_suffix(".ccache")
        statslog.unlink(missing_ok=True)
        with open(log, "wb") as sink:
            try:
                # Python programs (pytest) write each line as it comes, not when a buffer fills.
                process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.STDOUT, cwd=cwd,
                                           env=dict(os.environ if env is None else env, PYTHONUNBUFFERED="1",
                                                    CCACHE_STATSLOG=str(statslog)))
            except OSError as error:
                sink.write(f"could not start {command[0]}: {error}\n".encode())
                process = None
            if process is not None:
                reader = threading.Thread(target=self._read, args=(process.stdout, lines), daemon=True)
                reader.start()
                shown, shown_at, done = "", started, False
                while not done:
                    try:
                        chunk = lines.get(timeout=0.2)
                    except queue.Empty:
                        chunk = b""
                    while chunk is not None:
                        if chunk:
                            sink.write(chunk)
                            progress.feed(chunk.decode("utf-8", "replace"))
                        try:
                            chunk = lines.get_nowait()
                        except queue.Empty:
                            break
                    if chunk is None:
                        done = True
                    for path, offset in followed.items():
                        followed[path] = self._follow(path, offset, progress)
                    now = time.monotonic()
                    note = f"{shorten(progress.note or 'running', NOTE_WIDTH)} ({seconds_text(now - started)})"
                    if self.tty:
                        if now - shown_at >= 0.2:
                            self._note(note)
                            shown_at = now
                    elif (progress.note != shown and now - shown_at >= self.interval) \
                            or now - shown_at >= HEARTBEAT * self.interval:
                        # A new note, or the same one again after a long quiet, to show it still runs.
                        self._note(note)
                        shown, shown_at = progress.note, now
                stage.status = process.wait()
                reader.join()
            else:
                stage.status = 127
        stage.seconds = time.monotonic() - started
        if self.tty:
            self._note("", final=True)
        text = log.read_text(encoding="utf-8", errors="replace")
        stage.cache = cache_text(text, statslog)
        if count == "one":
            stage.counts = Counts(1, 0) if stage.status == 0 else Counts(0, 1)
        elif count:
            stage.counts = COUNTERS[count](text, stage) or Counts()
            if stage.status != 0 and stage.counts.failed == 0:
                # The runner failed without saying which test did (it did not start, or it crashed).
                stage.counts.failed = 1
        cached = f"; from the cache: {stage.cache}" if stage.cache else ""
        if stage.ok:
            counted = f" ({self._counts_text(stage.counts)})" if stage.counts else ""
            self.say(f"[{number}] {title}: done in {seconds_text(stage.seconds)}{counted}{cached}")
        else:
            why = f"exit status {stage.status}" if stage.status != 0 else self._counts_text(stage.counts)
            self.say(f"[{number}] {title}: FAILED after {seconds_text(stage.seconds)} ({why}{cached}); "
                     f"the end of its log {log}:")
            for line in text.splitlines()[-TAIL_LINES:]:
                self.say("    | " + line[:TAIL_WIDTH])
        return stage

    @staticmethod
    def _read(stream, lines):
        for chunk in iter(stream.readline, b""):
            lines.put(chunk)
        lines.put(None)

    @staticmethod
    def _follow(path, offset, progress):
        """Feeds lines a stage appends to a file of its own (a set-up log) to the progress note."""
        try:
            size = path.stat().st_size
        except OSError:
            return 0
        if size < offset:
            offset = 0
        if size == offset:
            return offset
        with open(path, "rb") as f:
            f.seek(offset)
            data = f.read(size - offset)
        end = data.rfind(b"\n") + 1
        for line in data[:end].splitlines():
            progress.feed(line.decode("utf-8", "replace"))
        return offset + end

    @staticmethod
    def _counts_text(counts):
        text = f"{counts.passed} passed, {counts.failed} failed"
        return text + (f", {counts.skipped} skipped" if counts.skipped else "")

    def failed(self):
        return any(not stage.ok for stage in self.stages)

    def summary(self):
        """Prints the table of stages and the closing line of totals; returns the exit status."""
        width = max([len(s.title) for s in self.stages] + [5])
        self.say("")
        self.say(f"{self.name}: summary (logs in {self.log_dir})")
        self.say(f"  {'stage':<{width}}  {'passed':>7} {'failed':>7} {'skipped':>7}  {'time':>12}  result"
                 "  from a cache")
        passed = failed = skipped = 0
        for s in self.stages:
            if s.counts:
                cells = f"{s.counts.passed:>7} {s.counts.failed:>7} {s.counts.skipped:>7}"
                passed, failed, skipped = passed + s.counts.passed, failed + s.counts.failed, skipped + s.counts.skipped
            else:
                cells = f"{'-':>7} {'-':>7} {'-':>7}"
                if not s.ok:
                    failed += 1
            self.say(f"  {s.title:<{width}}  {cells}  {seconds_text(s.seconds):>12}  {'ok' if s.ok else 'FAILED':<6}"
                     f"  {s.cache or '-'}")
        total = seconds_text(time.monotonic() - self.started)
        self.say(f"  {'total':<{width}}  {passed:>7} {failed:>7} {skipped:>7}  {total:>12}  "
                 f"{'FAILED' if self.failed() else 'ok'}")
        self.say(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
        return 1 if self.failed() else 0
