"""Shared helpers of the black-box tests: scratch roots, the built programs,
bounded waits, processes killed at teardown, unprivileged runs.

Every test works in a scratch root of its own (ORVIX_ROOT); nothing touches the
host's real paths.  On failure the root is kept and its path printed.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("ORVIX_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "bin")
SOURCE = os.environ.get("ORVIX_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")
LIB = os.path.join(BIN, "..", "lib")


def cpu_seconds(pid):
    """User and system time a process has used so far, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def archive_symbols(lib):
    """{member: (defined, undefined)} of the static library `lib`, read with nm."""
    out = subprocess.run(["nm", "-A", lib], capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        m = re.match(r"[^:]+:([^:]+):\s*(?:[0-9a-f]+)?\s+([A-Za-z])\s+(\S+)$", line)
        if not m:
            continue
        member, kind, name = m.groups()
        defined, undefined = table.setdefault(member, (set(), set()))
        if kind == "U":
            undefined.add(name)
        elif kind in "TDBRVW" and not name.startswith("."):
            defined.add(name)
    return table


def prog(name):
    """Path of a program of this build."""
    return os.path.join(BIN, name)


def is_root():
    return os.geteuid() == 0


def wait_until(cond, timeout=5.0, step=0.02):
    """Polls cond() until it returns a true value or timeout seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v or time.monotonic() >= deadline:
            return v
        time.sleep(step)


def free_port(kind=socket.SOCK_DGRAM):
    """A port number that is free on loopback right now."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_file(path, text, mode=0o644):
    """Writes text (str or bytes) to path, making its directories, and sets its mode."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w" if isinstance(text, str) else "wb") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def unprivileged(cmd, uid=65534, gid=65534):
    """The command line that runs cmd as an unprivileged user with no capabilities."""
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups",
            "--inh-caps=-all", "--bounding-set=-all", "--"] + list(cmd)


class ScratchRoot(unittest.TestCase):
    """A test case with its own ORVIX_ROOT in self.root and process cleanup."""

    keep_root = False

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvix-test-")
        os.chmod(self.root, 0o755)
        for d in ("etc", "dev", "var/adm", "etc/log"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.env = dict(os.environ, ORVIX_ROOT=self.root, TZ="UTC", LC_ALL="C")
        self.procs = []
        self.addCleanup(self._cleanup)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, rel, text, mode=0o644):
        return write_file(self.path(rel), text, mode)

    def read(self, rel, binary=False):
        with open(self.path(rel), "rb" if binary else "r") as f:
            return f.read()

    def spawn(self, cmd, **kw):
        """Starts a process that is killed (by pid, with its group) at teardown."""
        kw.setdefault("env", self.env)
        kw.setdefault("start_new_session", True)
        p = subprocess.Popen(cmd, **kw)
        self.procs.append(p)
        return p

    def track_pid(self, pid):
        """Kills pid at teardown too (a daemon that detached from its launcher)."""
        self.procs.append(pid)

    def run_prog(self, cmd, timeout=10, **kw):
        kw.setdefault("env", self.env)
        kw.setdefault("capture_output", True)
        return subprocess.run(cmd, timeout=timeout, **kw)

    def _failed(self):
        outcome = getattr(self, "_outcome", None)
        if outcome is None:
            return False
        result = getattr(outcome, "result", None)
        if result is None:
            return not getattr(outcome, "success", True)
        return any(t is self for t, _ in result.failures + result.errors)

    def _cleanup(self):
        for p in reversed(self.procs):
            pid = p if isinstance(p, int) else p.pid
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(pid, sig)
                except (ProcessLookupError, PermissionError):
                    pass
                try:
                    os.kill(pid, sig)
                except (ProcessLookupError, PermissionError):
                    pass
                if not isinstance(p, int):
                    try:
                        p.wait(timeout=2)
                        break
                    except subprocess.TimeoutExpired:
                        continue
        if self._failed() or self.keep_root:
            print(f"scratch root kept: {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)
