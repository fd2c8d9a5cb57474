# SPDX-License-Identifier: BSD-2-Clause
"""Fixtures of the annald black-box tests.

A LogRoot is one daemon's world in a directory of the test's scratch root: its
own services file ("syslog" on a free UDP port), a console file dev/syscon, a
FIFO as the kernel device dev/error with a writer held open, login records in
var/adm/utmpx and pseudo-terminals reached through dev/<line>.  AnnaldCase
gives every test one such root (self.d) and prints each daemon's debug output
when the test fails.
"""
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "lib"))
import orvixtest  # noqa: E402

MYHOST = socket.gethostname().split(".", 1)[0]
# A real time stamp, "Mmm dd hh:mm:ss" with a month name and each field in its
# range, and a real ctime text: only a clock that works gives them, never the
# question marks the daemon writes when the time cannot be converted.
MONTH_RE = r"(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
STAMP_RE = (MONTH_RE + r" (?: [1-9]|[12][0-9]|3[01]) "
            r"(?:[01][0-9]|2[0-3]):[0-5][0-9]:(?:[0-5][0-9]|60)")
CTIME_RE = r"(?:Sun|Mon|Tue|Wed|Thu|Fri|Sat) " + STAMP_RE + r" [0-9]{4}"
USAGE = ("usage: annald [-d] [-r] [-s] [-N] [-l listener] [-L burst/seconds] "
         "[-m markinterval] [-p path] [-f conffile] [-T tlsdir] [-q mem[:spool]]\n")

# glibc x86-64 struct utmpx: 384 bytes, ut_line at 8, ut_user at 44.
UTMPX_SIZE = 384
USER_PROCESS = 7


def utmpx_record(user, line, pid=1000, kind=USER_PROCESS):
    rec = bytearray(UTMPX_SIZE)
    struct.pack_into("<hxxi", rec, 0, kind, pid)
    rec[8:8 + 32] = line.encode().ljust(32, b"\0")[:32]
    rec[44:44 + 32] = user.encode().ljust(32, b"\0")[:32]
    return bytes(rec)


def udp_sender_name(addr):
    """The name a receiving daemon shows for a sender on addr (dotted when unknown)."""
    try:
        name = socket.gethostbyaddr(addr)[0]
    except OSError:
        return addr
    mydomain = socket.gethostname().partition(".")[2]
    host, dot, rest = name.partition(".")
    return host if dot and rest == mydomain else name


class Pty:
    """A pseudo-terminal in raw mode; the test reads what is written to its slave."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.name = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self.data = b""

    def read(self, want=None, timeout=10.0):
        """Collects output until `want` (bytes) is in it or timeout passes; returns all so far."""
        deadline = time.monotonic() + timeout
        while want is None or want not in self.data:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.master], [], [], left)
            if not r:
                break
            try:
                chunk = os.read(self.master, 65536)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            self.data += chunk
        return self.data

    def fill(self):
        """Fills the terminal's buffers so that the next write to it blocks."""
        os.set_blocking(self.slave, False)
        try:
            while True:
                os.write(self.slave, b"f" * 1024)
        except BlockingIOError:
            pass
        os.set_blocking(self.slave, True)

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class LogRoot:
    """One daemon's root: files, devices, login records, the daemon and its inputs."""

    def __init__(self, case, sub="", port=None, services=True):
        self.case = case
        self.dir = os.path.join(case.root, sub) if sub else case.root
        for d in ("etc", "dev", "var/adm", "log"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        self.port = port or orvixtest.free_port()
        self.services = services
        if services:
            self.write("etc/services", f"syslog\t\t{self.port}/udp\n")
        else:
            self.write("etc/services", "shell\t\t514/tcp\n")
        self.write("dev/syscon", "")
        fifo = self.path("dev/error")
        os.mkfifo(fifo)
        self.kernfd = os.open(fifo, os.O_RDWR)
        self.env = dict(case.env, ORVIX_ROOT=self.dir, TZ="UTC")
        self.sock = self.path("dev/syslog")
        self.out = self.path("annald.out")
        self.proc = None
        self.pid = None
        self.ptys = []
        self.records = []
        self._tx = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        case.addCleanup(self._close)

    # Files of the root.
    def path(self, rel):
        return os.path.join(self.dir, rel)

    def write(self, rel, text, mode=0o644):
        return orvixtest.write_file(self.path(rel), text, mode)

    def text(self, rel):
        try:
            with open(self.path(rel), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def raw(self, rel):
        """A file's text read as UTF-8 (bytes that are not UTF-8 as replacement characters)."""
        try:
            with open(self.path(rel), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def lines(self, rel, end="\n"):
        """The complete lines of a file, without their line ends."""
        t = self.text(rel)
        parts = t.split(end)
        return parts[:-1]

    def conf(self, text):
        """Writes etc/syslog.conf; "{root}" in the text stands for this root's directory."""
        return self.write("etc/syslog.conf", text.replace("{root}", self.dir))

    def log(self, name):
        """Absolute path of a log file under log/ for use in the configuration."""
        return self.path("log/" + name)

    # Login records and terminals.
    def pty(self, line):
        """A pseudo-terminal reachable as dev/<line> in this root."""
        p = Pty()
        self.ptys.append(p)
        os.symlink(p.name, self.path("dev/" + line))
        return p

    def users(self, *pairs):
        """Writes the login records: pairs of (user, line)."""
        self.write("var/adm/utmpx", b"".join(utmpx_record(u, l) for u, l in pairs))

    # The daemon.
    def start(self, *args, debug=True, netns=None, ready=True, pass_fds=(), wrap=()):
        """Starts annald (with -d unless debug is False) and waits until it has read its configuration.

        A free port can be taken by another test between choosing it and the
        daemon's bind; in the host's network namespace a daemon whose bind
        failed is restarted on a fresh port, so UDP cases never depend on luck.
        """
        for _ in range(5):
            seen = len(self.debug_out())
            proc = self._start(args, debug, netns, ready, pass_fds, wrap)
            if not (debug and ready and netns is None and not wrap and self.services and
                    "annald: bind: " in self.debug_out()[seen:]):
                return proc
            proc.kill()
            proc.wait(timeout=10)
            self.port = orvixtest.free_port()
            self.write("etc/services", f"syslog\t\t{self.port}/udp\n")
        self.case.fail(f"annald found no free UDP port:\n{self.debug_out()[-2000:]}")

    def _start(self, args, debug, netns, ready, pass_fds=(), wrap=()):
        argv = [orvixtest.prog("annald")] + (["-d"] if debug else []) + list(args)
        if isinstance(netns, (list, tuple)):
            argv = list(netns) + argv   # a command line that runs the daemon in its own world
        elif netns:
            argv = ["ip", "netns", "exec", netns] + argv
        # A command that sets the daemon's world up and then runs it in its
        # own process (exec), so that the process started is the daemon.
        argv = list(wrap) + argv
        before = self.restarts()
        outf = open(self.out, "ab")
        # A process group of its own, not a session: the daemon and its delivery
        # children are killed together, and it never gains a terminal by opening one.
        self.proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=outf, stderr=subprocess.STDOUT,
                                     process_group=0, pass_fds=pass_fds)
        outf.close()
        self.case.procs.append(self.proc)
        if not debug:
            self.proc.wait(timeout=10)
            ok = orvixtest.wait_until(lambda: self._pidfile_pid(), 10)
            self.case.assertTrue(ok, "annald wrote no process-id file")
            self.pid = ok
            self.case.track_pid(self.pid)
            return self.proc
        self.pid = self.proc.pid
        if ready:
            self.wait_ready(before + 1)
        return self.proc

    def _pidfile_pid(self):
        try:
            with open(self.path("etc/syslog.pid")) as f:
                t = f.read()
            return int(t) if t.endswith("\n") else None
        except (OSError, ValueError):
            return None

    def debug_out(self):
        try:
            with open(self.out, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def restarts(self):
        o = self.debug_out()
        return o.count("annald: restarted") + o.count("cannot open ")

    def wait_ready(self, count=1):
        ok = orvixtest.wait_until(
            lambda: self.restarts() >= count or self.proc.poll() is not None, 10)
        self.case.assertTrue(ok and self.proc.poll() is None,
                             f"annald did not read its configuration (exit {self.proc.poll()})")

    def hup(self):
        """SIGHUP, then waits until the re-read is done."""
        n = self.restarts()
        os.kill(self.pid, signal.SIGHUP)
        self.wait_ready(n + 1)

    def stop(self, sig=signal.SIGTERM):
        os.kill(self.pid, sig)
        return self.proc.wait(timeout=10)

    # Inputs.
    def send(self, data, path=None):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self._tx.sendto(data, path or self.sock)

    def send_udp(self, data, host="127.0.0.1"):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self._udp.sendto(data, (host, self.port))

    def kern(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        os.write(self.kernfd, data)

    # Waiting for output.
    def wait_text(self, rel, want, timeout=10.0):
        """Waits until file rel holds `want` (text, or a compiled regular expression)."""
        def found():
            t = self.text(rel)
            return (want.search(t) if isinstance(want, re.Pattern) else want in t)
        ok = orvixtest.wait_until(found, timeout)
        self.case.assertTrue(ok, f"{rel} never held {want!r}; it holds:\n{self.text(rel)[-2000:]}")

    def _close(self):
        for p in self.ptys:
            p.close()
        for s in (self._tx, self._udp):
            s.close()
        try:
            os.close(self.kernfd)
        except OSError:
            pass


def line(text, host=MYHOST, stamp=STAMP_RE):
    """A regular expression for one whole stored line (stamp, host, text) in a file's text."""
    return re.compile(r"(?m)^" + stamp + " " + re.escape(host) + " " + re.escape(text) + "$")


class AnnaldCase(orvixtest.ScratchRoot):
    """A scratch root with one daemon root (self.d); dumps every daemon's trace on failure."""

    def setUp(self):
        super().setUp()
        self.roots = []
        self.addCleanup(self._dump)
        self.d = self.logroot()

    def logroot(self, sub="", **kw):
        r = LogRoot(self, sub, **kw)
        self.roots.append(r)
        return r

    def _dump(self):
        if not self._failed():
            return
        for r in self.roots:
            out = r.debug_out()
            print(f"--- annald debug output of {r.dir} (last 6000 characters):")
            print(out[-6000:])
