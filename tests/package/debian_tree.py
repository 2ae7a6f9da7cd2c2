"""A Debian 12 (bookworm) system in a folder, to install the server package into as an operator would,
and the update server run in it the way its systemd unit runs it.

The base tree is made once per recipe by debootstrap (minbase, plus systemd so that the unit can be
checked against a system that has it) from the Debian mirror this machine's apt uses, and kept
machine-wide, for every clone (MIVORA_CACHE, default /var/cache/mivora, then debian/): in a folder
named after the key of what made it (the suite, debootstrap's options, the apt sources, the
architecture and RECIPE, this file's version of how a base is made), so that a changed recipe makes
another. It is never changed after that. Its stamp, written last, lists every file with its size and
every link with its target: a base that a killed run cut short, or that was damaged since, does not
match it and is made again, never used. The .deb files debootstrap and apt fetch are kept machine-wide
too, and fetched once.

Each test works in a fresh copy of the base under the clone's build/debian-bookworm/, entered with
chroot, and deletes the copy at the end: two clones testing at once never share a tree. The machine
itself gets nothing installed.

/proc is mounted in a copy only where a step needs it, and always unmounted in a finally block; a
tree is deleted only when nothing is mounted in it.
"""
import contextlib
import fcntl
import hashlib
import os
import pathlib
import re
import resource
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
TREES = REPO / "build" / "debian-bookworm"
SUITE = "bookworm"
INCLUDE = "systemd"
# Bumped when ensure_base makes a base otherwise, so that no base of the old recipe is used.
RECIPE = 1
CACHE = pathlib.Path(os.environ.get("MIVORA_CACHE", "/var/cache/mivora")) / "debian"
# .deb files debootstrap fetched, and those apt fetched into a tree, handed to the next one, so
# that later runs download nothing again.
DEBOOTSTRAP_DEBS = CACHE / f"debootstrap-{SUITE}"
APT_ARCHIVES = CACHE / f"apt-archives-{SUITE}"
STAMP_FORMAT = "mivora tree stamp 1"

# What a service gets from systemd: PATH and little else.
SERVICE_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
CHROOT_ENV = {**SERVICE_ENV, "HOME": "/root", "DEBIAN_FRONTEND": "noninteractive"}

START_TIMEOUT = 30.0
IO_TIMEOUT = 10.0


def mounts_under(path):
    """Mount points at or below path, deepest first."""
    path = os.path.realpath(path)
    found = []
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        for line in f:
            # The kernel writes blanks, tabs, newlines and backslashes as octal escapes (\040).
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), line.split()[4])
            if point == path or point.startswith(path + "/"):
                found.append(point)
    return sorted(found, key=len, reverse=True)


def remove_tree(path):
    """Deletes a tree, after unmounting what a killed run may have left mounted in it; refuses to
    delete anything while a mount remains."""
    path = pathlib.Path(path)
    for point in mounts_under(path):
        subprocess.run(["umount", point], check=False)
    left = mounts_under(path)
    if left:
        raise RuntimeError(f"not deleting {path}: still mounted there: {left}")
    if path.exists():
        shutil.rmtree(path)


def debian_sources():
    """The host's apt sources for Debian's archive (deb822 stanzas or one-line entries), as text for
    the tree's /etc/apt/sources.list.d/debian.sources or sources.list, and the main mirror's URI."""
    stanzas, lines, mirror = [], [], None
    files = [pathlib.Path("/etc/apt/sources.list")] + sorted(pathlib.Path("/etc/apt/sources.list.d").glob("*"))
    for file in files:
        if not file.is_file():
            continue
        text = file.read_text(errors="replace")
        if file.suffix == ".sources":
            for stanza in re.split(r"\n\s*\n", text):
                fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.M))
                uris, suites = fields.get("URIs", "").split(), fields.get("Suites", "").split()
                if "deb" not in fields.get("Types", "").split() or not any(s.startswith(SUITE) for s in suites):
                    continue
                if fields.get("Enabled", "yes").lower() == "no":
                    continue
                stanzas.append(stanza.strip())
                if mirror is None and SUITE in suites and uris:
                    mirror = uris[0]
        elif file.suffix == ".list":
            for line in text.splitlines():
                words = line.split()
                if len(words) >= 3 and words[0] == "deb" and words[2].startswith(SUITE):
                    lines.append(line.strip())
                    uri = next((w for w in words[1:] if "://" in w), None)
                    if mirror is None and words[2] == SUITE and uri:
                        mirror = uri
    if mirror is None:
        raise RuntimeError("no Debian bookworm mirror in /etc/apt/sources.list*")
    return "\n\n".join(stanzas) + "\n" if stanzas else "", "\n".join(lines) + "\n" if lines else "", mirror


def recipe(deb822, one_line, mirror):
    """What makes a base, as text; its digest names the base's folder."""
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout
    return (f"recipe {RECIPE}\ndebootstrap --variant=minbase --include={INCLUDE} {SUITE} {mirror}\n"
            f"architecture {arch.strip()}\nsources.list:\n{one_line}debian.sources:\n{deb822}")


def listing(root):
    """Every entry under root, in order: a file with its size, a link with its target, a folder."""
    lines = []
    for folder, folders, files in os.walk(root):
        folders.sort()
        for name in sorted(folders + files):
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            info = os.lstat(path)
            if os.path.islink(path):
                lines.append(f"l {relative} -> {os.readlink(path)}")
            elif os.path.isdir(path):
                lines.append(f"d {relative}")
            else:
                lines.append(f"f {relative} {info.st_size}")
    return "\n".join(lines) + "\n"


def stamp_text(made, tree):
    return f"{STAMP_FORMAT}\n{made}---\n{listing(tree)}"


def write_stamp(path, text):
    """Written whole or not at all, after everything it stamps."""
    handle, temporary = tempfile.mkstemp(dir=path.parent, prefix=".stamp-")
    with os.fdopen(handle, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)


def stamp_mismatch(stamp, made, tree):
    """None when the tree holds what its stamp says, else why not (in words)."""
    try:
        written = stamp.read_text()
    except OSError:
        return "it has no stamp: it was never finished" if tree.exists() else "it is not made yet"
    if not written.startswith(f"{STAMP_FORMAT}\n{made}---\n"):
        return "its stamp is of another recipe or format"
    if not tree.is_dir():
        return "the tree its stamp names is gone"
    expected = written.split("---\n", 1)[1]
    found = listing(tree)
    if found != expected:
        first = next((a for a, b in zip(expected.splitlines() + [""], found.splitlines() + [""]) if a != b), "?")
        return f"it does not hold what its stamp lists (first difference: {first or 'an extra entry'})"
    return None


class Base:
    """The machine-wide base tree of this recipe, and its stamp and lock."""

    def __init__(self):
        self.deb822, self.one_line, self.mirror = debian_sources()
        self.made = recipe(self.deb822, self.one_line, self.mirror)
        key = hashlib.sha256(self.made.encode()).hexdigest()[:16]
        self.folder = CACHE / f"{SUITE}-{key}"
        self.tree = self.folder / "base"
        self.stamp = self.folder / "stamp"

    @contextlib.contextmanager
    def locked(self, shared=False):
        self.folder.mkdir(parents=True, exist_ok=True)
        with open(self.folder / "lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_SH if shared else fcntl.LOCK_EX)
            yield


def ensure_base(echo=False):
    """Makes the base tree unless it is there and whole; returns (the base, the seconds spent, why it
    was made: None when it was reused). With echo, debootstrap's output goes to this process's output
    as it comes (a stage of scripts/test shows its steps), and not into the error raised when it fails."""
    base = Base()
    with base.locked():
        why = stamp_mismatch(base.stamp, base.made, base.tree)
        if why is None:
            return base, 0.0, None
        started = time.monotonic()
        base.stamp.unlink(missing_ok=True)
        remove_tree(base.tree)
        scratch = base.folder / "base.partial"
        remove_tree(scratch)
        DEBOOTSTRAP_DEBS.mkdir(parents=True, exist_ok=True)
        result = subprocess.run(["debootstrap", "--variant=minbase", f"--include={INCLUDE}",
                                 f"--cache-dir={DEBOOTSTRAP_DEBS}", SUITE, str(scratch), base.mirror],
                                text=True, stdout=None if echo else subprocess.PIPE,
                                stderr=subprocess.STDOUT if echo else subprocess.PIPE)
        # debootstrap unmounts what it mounted, also when it fails; make sure before anything else.
        for point in mounts_under(scratch):
            subprocess.run(["umount", point], check=False)
        if result.returncode != 0:
            raise RuntimeError(f"debootstrap failed ({result.returncode}):\n{(result.stdout or '')[-3000:]}\n"
                               f"{(result.stderr or '')[-3000:]}")
        # What debootstrap fetched stays out of the base, which every test copies.
        for deb in (scratch / "var" / "cache" / "apt" / "archives").glob("*.deb"):
            deb.unlink()
        apt = scratch / "etc" / "apt"
        (apt / "sources.list").write_text(base.one_line)
        if base.deb822:
            (apt / "sources.list.d" / "debian.sources").write_text(base.deb822)
        scratch.rename(base.tree)
        write_stamp(base.stamp, stamp_text(base.made, base.tree))
        return base, time.monotonic() - started, why


class Tree:
    """A fresh copy of the base tree."""

    def __init__(self, root):
        self.root = pathlib.Path(root)

    def path(self, inside):
        return self.root / str(inside).lstrip("/")

    def run(self, command, check=True, **kwargs):
        """Runs a command in the tree as root (a list, or a string for bash)."""
        if isinstance(command, str):
            command = ["bash", "-euo", "pipefail", "-c", command]
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        result = subprocess.run(["chroot", str(self.root), *command], env=kwargs.pop("env", CHROOT_ENV),
                                stdin=subprocess.DEVNULL, **kwargs)
        if check and result.returncode != 0:
            raise AssertionError(f"in the tree, {command} exited with {result.returncode}:\n"
                                 f"{result.stdout}\n{result.stderr}")
        return result

    @contextlib.contextmanager
    def proc_mounted(self):
        point = self.path("/proc")
        subprocess.run(["mount", "-t", "proc", "proc", str(point)], check=True)
        try:
            yield
        finally:
            subprocess.run(["umount", str(point)], check=False)
            if mounts_under(point):
                subprocess.run(["umount", "-l", str(point)], check=False)

    def apt_ready(self):
        """Refreshes the package lists from the mirror, as on a server kept up to date, and puts the
        .deb files that earlier runs fetched into apt's cache, so that they are not fetched again."""
        archives = self.path("/var/cache/apt/archives")
        APT_ARCHIVES.mkdir(parents=True, exist_ok=True)
        for deb in APT_ARCHIVES.glob("*.deb"):
            shutil.copy2(deb, archives / deb.name)
        # apt checks each .deb against its list's digest: one cut short or damaged is fetched again.
        with self.proc_mounted():
            self.run(["apt-get", "update", "-qq"])

    def keep_apt_archives(self):
        """The .deb files apt fetched, each renamed into place whole: another clone may read them."""
        for deb in self.path("/var/cache/apt/archives").glob("*.deb"):
            kept = APT_ARCHIVES / deb.name
            if not kept.exists() or kept.stat().st_size != deb.stat().st_size:
                handle, temporary = tempfile.mkstemp(dir=APT_ARCHIVES, prefix=".new-")
                os.close(handle)
                shutil.copy2(deb, temporary)
                os.replace(temporary, kept)

    def apt_install(self, *arguments):
        """apt-get install inside the tree; returns apt's output."""
        self.apt_ready()
        with self.proc_mounted():
            result = self.run(["apt-get", "install", "-y", "--no-install-recommends", *arguments])
        self.keep_apt_archives()
        return result.stdout


@contextlib.contextmanager
def fresh_tree(name):
    """A copy of the base tree for one test, deleted afterwards (also when the test fails)."""
    base = ensure_base()[0]
    root = TREES / f"run-{name}"
    TREES.mkdir(parents=True, exist_ok=True)
    remove_tree(root)
    # Shared: other copies may be made at the same time, never while the base is made again.
    with base.locked(shared=True):
        subprocess.run(["cp", "-a", "--reflink=auto", str(base.tree), str(root)], check=True)
    try:
        yield Tree(root)
    finally:
        remove_tree(root)


def unit_settings(text):
    """The [Service] and [Unit] settings of a unit file: {key: [values in order]}."""
    settings, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key.strip()), []).append(value.strip())
    return settings


class UnitService:
    """Runs a service of the tree the way systemd runs it from its unit file, as far as a chroot
    allows: ExecStart as the unit's user (with DynamicUser, a system user made for it, named after
    the unit, as systemd names it), in /, with the state directory made and handed to that user,
    the unit's UMask, LimitNOFILE and NoNewPrivileges, a plain environment plus the unit's
    Environment=, and its LoadCredential= files copied (as root, failing when one is missing, as
    systemd does) into a credentials directory that the unit's user alone can read ($CREDENTIALS_DIRECTORY,
    %d); ExecReload with $MAINPID; stop with SIGTERM. Its stderr goes to log_path."""

    def __init__(self, tree, unit, log_path):
        self.tree = tree
        self.name = unit.removesuffix(".service")
        self.unit_path = tree.path(f"/lib/systemd/system/{unit}")
        self.log_path = pathlib.Path(log_path)
        self.process = None
        self.port = None
        self._offset = 0

    def setting(self, key, default=None):
        """A [Service] setting of the unit file as it is in the tree now (the last one given wins)."""
        values = unit_settings(self.unit_path.read_text()).get(("Service", key))
        return values[-1] if values else default

    def _user(self):
        if self.setting("DynamicUser", "no") in ("yes", "true", "1"):
            name = self.setting("User", self.name)
            if self.tree.run(["id", "-u", name], check=False).returncode != 0:
                self.tree.run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                               "--shell", "/usr/sbin/nologin", name])
        else:
            name = self.setting("User", "root")
        uid = int(self.tree.run(["id", "-u", name]).stdout)
        gid = int(self.tree.run(["id", "-g", name]).stdout)
        return name, uid, gid

    def settings(self, key):
        """Every value a [Service] setting is given, in order."""
        return unit_settings(self.unit_path.read_text()).get(("Service", key), [])

    def _environment(self, uid, gid):
        environment = dict(SERVICE_ENV)
        credentials = f"/run/credentials/{self.name}.service"
        loads = self.settings("LoadCredential")
        if loads:
            folder = self.tree.path(credentials)
            folder.mkdir(parents=True, exist_ok=True)
            for load in loads:
                name, _, source = load.partition(":")
                target = folder / name
                shutil.copyfile(self.tree.path(source), target)
                os.chown(target, uid, gid)
                os.chmod(target, 0o400)
            os.chown(folder, uid, gid)
            os.chmod(folder, 0o500)
            environment["CREDENTIALS_DIRECTORY"] = credentials
        for assignments in self.settings("Environment"):
            for assignment in shlex.split(assignments):
                key, _, value = assignment.partition("=")
                environment[key] = value.replace("%d", credentials)
        return environment

    def state_directory(self):
        name = self.setting("StateDirectory")
        return self.tree.path(f"/var/lib/{name}") if name else None

    def start(self, extra_args=()):
        """Starts ExecStart (plus extra_args) and waits for the server's "listening on" line."""
        _, uid, gid = self._user()
        state = self.state_directory()
        if state is not None:
            state.mkdir(parents=True, exist_ok=True)
            os.chown(state, uid, gid)
            os.chmod(state, int(self.setting("StateDirectoryMode", "0755"), 8))
        command = shlex.split(self.setting("ExecStart"))
        privileges = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups"]
        if self.setting("NoNewPrivileges", "no") in ("yes", "true", "1"):
            privileges.append("--no-new-privs")
        umask = int(self.setting("UMask", "0022"), 8)
        limit = self.setting("LimitNOFILE")

        def as_systemd_does():
            os.umask(umask)
            if limit:
                # Capped at the hard limit this machine gives the test: a container may not let
                # even root raise it, where systemd, as the first process, could.
                _, ceiling = resource.getrlimit(resource.RLIMIT_NOFILE)
                soft, _, hard = limit.partition(":")
                soft, hard = int(soft), int(hard or soft)
                if ceiling != resource.RLIM_INFINITY:
                    soft, hard = min(soft, ceiling), min(hard, ceiling)
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

        environment = self._environment(uid, gid)
        self._offset = self.log_path.stat().st_size if self.log_path.exists() else 0
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(["chroot", str(self.tree.root), *privileges, "--", *command, *extra_args],
                                            cwd="/", env=environment, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=log, preexec_fn=as_systemd_does)
        match = self.wait_for_log(r"listening on [^ ]*:(\d+)", timeout=START_TIMEOUT)
        self.port = int(match.group(1))
        return self

    def log(self):
        return self.log_path.read_text(errors="replace")[self._offset:] if self.log_path.exists() else ""

    def wait_for_log(self, pattern, timeout=IO_TIMEOUT, after=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = list(re.finditer(pattern, self.log()))
            if len(found) > after:
                return found[after]
            if self.process.poll() is not None:
                raise AssertionError(f"{self.name} exited with {self.process.returncode}:\n{self.log()}")
            time.sleep(0.02)
        raise AssertionError(f"no log line matching {pattern!r} within {timeout} s:\n{self.log()}")

    def reload(self):
        """Runs ExecReload in the tree, as root, with $MAINPID; returns the server's answer in its log."""
        earlier = len(re.findall(r"reloaded|reload refused", self.log()))
        command = [word.replace("$MAINPID", str(self.process.pid)).replace("${MAINPID}", str(self.process.pid))
                   for word in shlex.split(self.setting("ExecReload"))]
        self.tree.run(command)
        return self.wait_for_log(r"reloaded[^\n]*|reload refused[^\n]*", after=earlier).group(0)

    def stop(self):
        """SIGTERM, as systemd stops a service; returns the exit status."""
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else None
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=START_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"{self.name} ignored SIGTERM:\n{self.log()}")

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()


if __name__ == "__main__":
    # scripts/test makes the base tree in a stage of its own, before the package tests use it.
    made, spent, why = ensure_base(echo=True)
    if why is None:
        print(f"base tree {made.tree}: already made, and whole")
        print("cache: Debian 12 tree reused")
    else:
        print(f"base tree {made.tree}: made in {spent:.0f} s, since {why}")
        print("cache: Debian 12 tree made")
