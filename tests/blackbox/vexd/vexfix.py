# SPDX-License-Identifier: BSD-2-Clause
"""Fixtures of the vexd black-box tests: a scratch root with the tape host
table, the error map, a services file naming the remote-shell stand-in's port,
the tape emulator installed as "<dir>/rmt", a packet-protocol client,
helpers to read the emulator's command log, plain tape files and the
vextape round trip for the real RMT server, and the tape host labs in
network namespaces of their own (tests/rsh-lab, tests/ssh-lab).

The link to the emulator is made in one of two ways, the case's `transport`:
"rcmd" through the remote-shell stand-in (a reserved port, so every case
that opens a unit is skipped, visibly, when not run as root), or "program"
with vexd -r and the remote-shell program stand-in.  `over_both` makes a
class of cases run over each.
"""
import filecmp
import os
import random
import re
import shutil
import socket
import subprocess

from orvixtest import SOURCE, ScratchRoot, is_root, prog, wait_until


def _proto_number(name):
    """A number of the protocol header the daemon and its clients share."""
    with open(os.path.join(SOURCE, "vexd", "proto.h")) as f:
        m = re.search(r"\b%s = (\d+);" % name, f.read())
    return int(m.group(1))


IOCTL = _proto_number("vex_ioctl_req")
REC = 1024  # the record size of the units that allow the cache
GIB = 1 << 30
MIB = 1 << 20  # the daemon's default buffer: one read-ahead asks for at most this
# Error numbers of the emulator's test vendor: the host's plus 100.
V_EIO, V_ENOENT, V_EINVAL, V_ENOSPC = 105, 102, 122, 128

# Error map: column 0 the local numbering, column 1 the emulator's vendor.
ERRTAB = """# local  test-vendor  others
zu tvend lnx v3 v4 v5 v6 v7
5   105  5  0 0 0 0 0
2   102  2  0 0 0 0 0
9   109  9  0 0 0 0 0
13  113 13  0 0 0 0 0
22  122 22  0 0 0 0 0
28  128 28  0 0 0 0 0
77  125 25  0 0 0 0 0
512 150  0  0 0 0 0 0
0   151  0  0 0 0 0 0
600 153  0  0 0 0 0 0
"""


def esc(b):
    """A command as the emulator logs it: newlines as \\n, other controls as \\xHH."""
    if isinstance(b, str):
        b = b.encode()
    out = []
    for c in b:
        if c == 10:
            out.append("\\n")
        elif c == 92:
            out.append("\\\\")
        elif c < 32 or c >= 127:
            out.append("\\x%02x" % c)
        else:
            out.append(chr(c))
    return "".join(out)


def make_image(path, files, trailing_mark=True):
    """Writes a tape image: the given byte strings, each followed by a file mark."""
    with open(path, "wb") as f:
        f.write(b"TAPEEMU 1\n")
        for i, data in enumerate(files):
            if data:
                f.write(b"D %d\n" % len(data) + data)
            if trailing_mark or i + 1 < len(files):
                f.write(b"M\n")
    os.chmod(path, 0o666)
    return path


def read_image(path):
    """The files of a tape image: the data between marks, in order."""
    with open(path, "rb") as f:
        raw = f.read()
    assert raw.startswith(b"TAPEEMU 1\n"), raw[:20]
    i, files, cur = 10, [], b""
    while i < len(raw):
        if raw[i:i + 2] == b"M\n":
            files.append(cur)
            cur = b""
            i += 2
            continue
        m = re.match(rb"D (\d+)\n", raw[i:i + 32])
        assert m, raw[i:i + 32]
        n = int(m.group(1))
        i += m.end()
        cur += raw[i:i + n]
        i += n
    files.append(cur)
    return files


def pattern(n, seed=0):
    """n bytes that differ from record to record, so misplaced data shows."""
    out = bytearray()
    k = seed
    while len(out) < n:
        out += (b"%08d" % k) * 16
        k += 1
    return bytes(out[:n])


class Client:
    """The client side of the packet protocol, with exact packets."""

    def __init__(self, path, timeout=15):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(timeout)
        self.s.connect(path)

    def send(self, text, data=b""):
        if isinstance(text, str):
            text = text.encode()
        assert len(text) <= 32
        self.s.sendall(text.ljust(32, b"\0") + data)

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            d = self.s.recv(n - len(buf))
            if not d:
                raise ConnectionError("connection closed after %d of %d bytes" % (len(buf), n))
            buf += d
        return buf

    def reply(self):
        """The reply text of the next 32-byte packet (up to its NUL)."""
        pkt = self.recv_exact(32)
        return pkt.split(b"\0", 1)[0]

    def req(self, text, data=b""):
        self.send(text, data)
        return self.reply()

    def open(self, unit, mode=0):
        return self.req("OP%s\n%d\n" % (unit, mode))

    def read(self, n):
        """(reply text, data) of a read of n bytes."""
        r = self.req("RD%d\n" % n)
        data = b""
        if r.startswith(b"OK"):
            data = self.recv_exact(int(r[2:]))
        return r, data

    def read_into(self, n, buf):
        """A read of n bytes whose data lands in buf without copies; the reply text."""
        r = self.req("RD%d\n" % n)
        if r.startswith(b"OK"):
            view, got, want = memoryview(buf), 0, int(r[2:])
            while got < want:
                k = self.s.recv_into(view[got:want])
                if k == 0:
                    raise ConnectionError("connection closed inside read data")
                got += k
        return r

    def write(self, data):
        return self.req("WR%d\n" % len(data), data)

    def ioctl(self, op, count=1):
        return self.req("IO%d\n%d\n%d\n" % (IOCTL, op, count))

    def close(self):
        return self.req("CL\n")

    def at_eof(self, timeout=10):
        """True when the daemon closed the connection (nothing more arrives)."""
        self.s.settimeout(timeout)
        try:
            return self.s.recv(1) == b""
        except ConnectionResetError:
            return True

    def drop(self):
        self.s.close()


def over_both(cls):
    """Runs the class's cases over both transports: the class itself over
    rcmd, and a copy named <class>OverProgram, in the caller's module, over
    the remote-shell program."""
    import sys
    twin = type(cls.__name__ + "OverProgram", (cls,),
                {"transport": "program", "__doc__": (cls.__doc__ or "") + " (over -r)"})
    twin.__module__ = cls.__module__
    sys._getframe(1).f_globals[twin.__name__] = twin
    return cls


class VexdCase(ScratchRoot):
    """A scratch root with vexd's tables, the stand-in and the emulator."""

    needs_rcmd = True
    transport = "rcmd"
    rsh_program = None  # -r of the program transport; None: the stand-in
    emu_env = {}

    def setUp(self):
        super().setUp()
        if self.transport == "program":
            self.needs_rcmd = False
        if self.needs_rcmd and not is_root():
            self.skipTest("rcmd needs root (a reserved local port)")
        self.tapes = self.path("tapes")
        os.makedirs(self.tapes, mode=0o755)
        os.chmod(self.tapes, 0o777)
        self.rmtdir = self.path("rmtbin")
        os.makedirs(self.rmtdir)
        # Copies, not links into the build tree: the sessions run the
        # programs as daemon, who may not reach a build tree under a
        # directory only root may enter.
        shutil.copy(prog("tapeemu"), os.path.join(self.rmtdir, "rmt"))
        self.rshbin = self.path("rshbin")
        os.makedirs(self.rshbin)
        self.rshprog = os.path.join(self.rshbin, "rshprog")
        shutil.copy(prog("rshprog"), self.rshprog)
        self.tapelog = self.path("tape.log")
        self.faultfile = self.path("faults")
        self.write("dev/syscon", "")
        self.write("etc/vexerrtab", ERRTAB)
        self.units = []
        self.vexd_out = self.path("vexd.out")
        self.vexd_err = self.path("vexd.err")
        self.port = None
        self.prog_log = self.path("rshprog.log")
        self.prog_env = {}
        if self.transport == "program":
            # The program and the emulator behind it run as daemon, the user
            # the session becomes before it starts them: their logs go to a
            # directory that user may write.
            logs = self.path("logs")
            os.makedirs(logs)
            os.chmod(logs, 0o777)
            self.tapelog = os.path.join(logs, "tape.log")
            self.prog_log = os.path.join(logs, "rshprog.log")
        if self.needs_rcmd:
            self.start_standin()

    # ---- the remote side ----

    def start_standin(self, locuser="daemon", remuser="daemon", **extra_env):
        env = dict(self.env, TAPEEMU_LOG=self.tapelog, TAPEEMU_FAULTS=self.faultfile)
        env.update(self.emu_env)
        env.update(extra_env)
        p = self.spawn([prog("rshstand"), "-L", self.path("rsh.log"), "-l", locuser,
                        "-r", remuser, "0"], env=env, stdout=subprocess.PIPE)
        line = p.stdout.readline().decode()
        m = re.match(r"port (\d+) pid (\d+)", line)
        self.assertTrue(m, "stand-in did not start: %r" % line)
        self.port = int(m.group(1))
        self.write("etc/services", "shell\t%d/tcp\tcmd\n" % self.port)
        return p

    def refuse_remote_shell(self):
        """Makes the remote shell refuse the daemon's calls; returns the
        message vexd then writes on its standard error."""
        if self.transport == "program":
            self.prog_env["RSHPROG_REFUSE"] = "127.0.0.1"
            self.restart_vexd()
            return "vexd: NOTICE: rmtd_open: %s to host 127.0.0.1 failed (exit status 255)\n" % (
                self.rshprog)
        self.start_standin(locuser="someone")
        return "vexd: rmtd_open: rcmd () failed\n"

    def remote_shell_calls(self):
        """The calls the remote shell saw, as "user host command" lines."""
        if self.transport == "program":
            path, rx = self.prog_log, r"args=(?:-o \S+ )*-l (\S+) (\S+) (\S+)$"
        else:
            path, rx = self.path("rsh.log"), r"locuser=(\S+) remuser=\S+ cmd=(\S+)$"
        try:
            with open(path) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        calls = []
        for line in lines:
            m = re.search(rx, line)
            if m:
                calls.append(" ".join(m.groups()) if self.transport == "program"
                             else "%s 127.0.0.1 %s" % m.groups())
        return calls

    def faults(self, text):
        self.write("faults", text)

    def unit(self, name, image, recsize=0, optimize="N", vendor="tvend", host="127.0.0.1",
             rmtdir=None):
        """Adds a line to the tape host table."""
        self.units.append("%s %s %s %s %s %s %s" % (
            name, host, vendor, image, rmtdir or self.rmtdir, recsize, optimize))
        self.write("etc/vextapetab", "\n".join(self.units) + "\n")

    def image(self, name, files, trailing_mark=True):
        return make_image(os.path.join(self.tapes, name), files, trailing_mark)

    def write_cache_unit(self):
        """Unit "w0": fixed records of REC bytes, the cache allowed, on an
        empty tape image, which self.img names."""
        self.img = self.image("w.img", [])
        self.unit("w0", self.img, recsize=REC, optimize="Y")

    def real_rmt(self, optab=True):
        """GNU tar's rmt behind a wrapper that preloads the tape operation
        shim, which logs the calls it takes (shim_ops); the shipped error map
        and, with `optab`, the shipped operation map installed.  Returns the
        wrapper's directory, a unit's rmt directory; skips the case when rmt
        or the shim is missing."""
        if not os.access("/usr/sbin/rmt", os.X_OK):
            self.skipTest("/usr/sbin/rmt is not installed (Debian's tar)")
        build = os.environ.get("ORVIX_BUILD") or os.path.join(os.path.dirname(prog("x")), "..")
        shim = os.path.join(build, "lib", "libmtshim.so")
        if not os.path.exists(shim):
            self.skipTest("%s is not built" % shim)
        self.oplog = self.path("mt.log")
        wrap = self.path("rmtshim")
        os.makedirs(wrap)
        self.write("rmtshim/rmt", "#!/bin/sh\nLD_PRELOAD=%s MTSHIM_LOG=%s exec /usr/sbin/rmt \"$@\"\n"
                   % (shim, self.oplog), mode=0o755)
        if optab:
            shutil.copy(os.path.join(SOURCE, "etc", "vexoptab"), self.path("etc/vexoptab"))
        shutil.copy(os.path.join(SOURCE, "etc", "vexerrtab"), self.path("etc/vexerrtab"))
        return wrap

    def shim_ops(self):
        """The tape operations the shim of real_rmt took, a line each."""
        try:
            with open(self.oplog) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def plain_tape(self, name, data=b""):
        """A plain file in the tapes directory that holds `data` and that
        every user may write: the tape of a real RMT server.  Returns its path."""
        path = os.path.join(self.tapes, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o666)
        return path

    def write_and_read_back(self, unit, data, end_of_file=False):
        """Writes `data` (at most 4096 bytes) to `unit` in one write of a
        session and reads it back in one read of another; self.img, the
        unit's plain file, must then hold it.  With end_of_file the next
        read must find the end of the file."""
        c = self.client()
        self.assertEqual(c.open(unit, 1), b"OK\n")
        self.assertEqual(c.write(data), b"OK%d\n" % len(data))
        self.assertEqual(c.close(), b"OK\n")
        c = self.client()
        self.assertEqual(c.open(unit, 0), b"OK\n")
        self.assertEqual(c.read(4096), (b"OK%d\n" % len(data), data))
        if end_of_file:
            self.assertEqual(c.read(4096), (b"OK0\n", b""))
        self.assertEqual(c.close(), b"OK\n")
        with open(self.img, "rb") as f:
            self.assertEqual(f.read(), data)

    def vextape_round_trip(self, unit, seed):
        """vextape writes 16 MiB of random bytes (from `seed`) to `unit` in
        1024-byte blocks and reads them back: self.img, the unit's plain
        file, and what was read must both be what was written."""
        src = self.path("src.bin")
        with open(src, "wb") as f:
            f.write(random.Random(seed).randbytes(16 << 20))
        with open(src, "rb") as f:
            r = self.run_prog([prog("vextape"), "-b", "1024", unit, "write"], stdin=f,
                              timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(filecmp.cmp(src, self.img, shallow=False))
        out = self.path("out.bin")
        with open(out, "wb") as f:
            r = self.run_prog([prog("vextape"), "-b", "1024", unit, "read"], stdout=f,
                              stderr=subprocess.PIPE, capture_output=False, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(filecmp.cmp(src, out, shallow=False))

    def start_lab(self, lab, what, needs, settings, tag, host_end):
        """Starts the tape host lab tests/<lab> (its setup.sh, without
        installing or checking) and removes it at cleanup (its teardown.sh).
        The case is skipped, saying "<what> needs root", when not run as
        root, and when a program of `needs` is missing.  The lab runs under
        a namespace, link names, addresses and state directory of this run
        only, so that labs never collide: its settings, named `settings` +
        "_NS" and so on, name things `tag` + a number of the run, and the
        client end of its link has address host_end and the tape host the
        next one.  Returns the lab's environment."""
        if not is_root():
            self.skipTest("%s needs root" % what)
        for p in needs:
            if not os.access(p, os.X_OK):
                self.skipTest("%s is not installed (tests/%s/install-packages.sh)" % (p, lab))
        n = os.getpid() % 60000
        a, b = 100 + n // 250 % 100, n % 250
        tag = "%s%d" % (tag, n)
        env = dict(os.environ)
        env.update({settings + "_NS": tag, settings + "_VETH_HOST": tag + "a",
                    settings + "_VETH_NS": tag + "b",
                    settings + "_HOST_ADDR": "10.%d.%d.%d" % (a, b, host_end),
                    settings + "_NS_ADDR": "10.%d.%d.%d" % (a, b, host_end + 1),
                    settings + "_STATE": "/var/tmp/%s" % tag})
        scripts = os.path.join(SOURCE, "tests", lab)
        self.addCleanup(subprocess.run, [os.path.join(scripts, "teardown.sh")], env=env,
                        capture_output=True, timeout=60)
        r = subprocess.run([os.path.join(scripts, "setup.sh"), "--no-install", "--no-check"],
                           env=env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return env

    def log(self):
        """The emulator's command log, one entry per command."""
        try:
            with open(self.tapelog) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def commands(self):
        """The log without the end-of-input notes."""
        return [line for line in self.log() if line != "<eof>"]

    def reads(self):
        """The read commands of the log."""
        return [c for c in self.commands() if c.startswith("R")]

    def writes(self):
        """The write commands of the log."""
        return [c for c in self.commands() if c.startswith("W")]

    def ioctls(self):
        """The tape operation commands of the log."""
        return [c for c in self.commands() if c.startswith("I")]

    def wait_log(self, n_eof=1, timeout=10):
        """Waits until n_eof emulators have seen the end of their input."""
        return wait_until(lambda: self.log().count("<eof>") >= n_eof, timeout)

    # ---- the daemon ----

    def write_program_settings(self):
        """The program starts with an environment of vexd's making: the
        stand-in takes the settings of the emulator and its own from a file
        beside it."""
        settings = dict(TAPEEMU_LOG=self.tapelog, TAPEEMU_FAULTS=self.faultfile,
                        RSHPROG_LOG=self.prog_log, ORVIX_ROOT=self.root)
        settings.update(self.emu_env)
        settings.update(self.prog_env)
        with open(os.path.join(self.rshbin, "rshprog.env"), "w") as f:
            f.write("".join("%s=%s\n" % kv for kv in settings.items()))

    def start_vexd(self, *args, debug=1, env=None):
        """Starts vexd (debug level `debug`, or daemon mode for None) and waits for its socket.

        Over the program transport vexd gets -r and the settings of the
        program stand-in and the emulator, which its sessions pass on."""
        cmd = [prog("vexd")] + (["-d", str(debug)] if debug is not None else []) + list(args)
        if self.transport == "program":
            cmd[1:1] = ["-r", self.rsh_program or self.rshprog]
            self.write_program_settings()
        self.started = (args, debug)
        out = open(self.vexd_out, "ab")
        err = open(self.vexd_err, "ab")
        p = self.spawn(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                       env=env or self.env)
        out.close()
        err.close()
        self.assertEqual(p.wait(timeout=10), 0, "launcher failed: " + self.stderr())
        if debug is None:
            for pid in self.vexd_pids():
                self.track_pid(pid)
        ok = wait_until(self.connectable, 10)
        if debug is None:
            for pid in self.vexd_pids():
                self.track_pid(pid)
        self.assertTrue(ok, "vexd does not listen: " + self.stderr())
        return p

    def restart_vexd(self):
        """Ends the listener and starts vexd again as it was started."""
        for pid in self.listener_pids():
            os.kill(pid, 9)
        wait_until(lambda: not self.vexd_pids(), 5)
        args, debug = self.started
        self.start_vexd(*args, debug=debug)

    def stop_vexd(self):
        """Ends every vexd process of this root and waits until they are gone."""
        for pid in self.vexd_pids():
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        return wait_until(lambda: not self.vexd_pids(), 10)

    def root_procs(self):
        """{pid: (name, parent)} of the live processes that run in this scratch root."""
        procs = {}
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % d, "rb") as f:
                    env = f.read().split(b"\0")
                if ("ORVIX_ROOT=" + self.root).encode() not in env:
                    continue
                with open("/proc/%s/stat" % d) as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            state, ppid = stat.rsplit(")", 1)[1].split()[:2]
            if state != "Z":
                procs[int(d)] = (name, int(ppid))
        return procs

    def vexd_pids(self):
        """Processes named vexd that run in this scratch root."""
        return [pid for pid, (name, _) in self.root_procs().items() if name == "vexd"]

    def listener_pids(self):
        """The listeners among them: vexd processes whose parent is no vexd.

        Waits until the short sessions of the start-up probes are gone."""
        def settled():
            pids = self.vexd_pids()
            return len(pids) == 1 and pids
        # A lone vexd is the listener; listing again could meet a new
        # short-lived process (a sanitizer's helper, a probe).
        alone = wait_until(settled, 10)
        if alone:
            return alone
        pids = self.vexd_pids()
        parents = {}
        for pid in pids:
            try:
                with open("/proc/%d/stat" % pid) as f:
                    parents[pid] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
        return [pid for pid, ppid in parents.items() if ppid not in parents]

    def sessions(self, expect=1):
        """The session processes of the listener, once `expect` are left
        (10 s at most): the session of start_vexd's connection probe,
        accepted before any client, may still be ending."""
        def now():
            procs = {pid: ppid for pid, (name, ppid) in self.root_procs().items()
                     if name == "vexd"}
            listeners = [pid for pid, ppid in procs.items() if ppid not in procs]
            return [pid for pid, ppid in procs.items() if ppid in listeners]
        wait_until(lambda: len(now()) == expect, 10)
        return now()

    @property
    def sock(self):
        return self.path("etc/log/.vex")

    def connectable(self):
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.sock)
            s.close()
            return True
        except OSError:
            return False

    def client(self):
        return Client(self.sock)

    def sessions_in_a_row(self, unit, n, check_end=False):
        """Opens and closes `unit` in n sessions one after the other, each
        with a client of its own.  Returns the failed replies as (session,
        reply), giving up after the fourth.  With check_end each session
        must end at its close."""
        failures = []
        for i in range(n):
            c = self.client()
            r = c.open(unit, 0)
            if r != b"OK\n":
                failures.append((i, r))
                if len(failures) > 3:
                    break
                continue
            r2 = c.close()
            if r2 != b"OK\n":
                failures.append((i, r2))
            if check_end:
                self.assertTrue(c.at_eof())
            c.drop()
        return failures

    def stderr(self):
        try:
            with open(self.vexd_err, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stdout(self):
        try:
            with open(self.vexd_out, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_stderr(self, text, timeout=10):
        return wait_until(lambda: text in self.stderr(), timeout)

    def session_count(self):
        """Session processes alive: vexd processes whose parent is the listener.

        Counted by parent, not by name alone: the leak checker of a sanitizer
        build briefly runs a helper process under the name of a session that
        exits."""
        procs = self.root_procs()
        vexds = {pid: ppid for pid, (name, ppid) in procs.items() if name == "vexd"}
        listeners = [pid for pid, ppid in vexds.items() if ppid not in vexds]
        return sum(1 for ppid in vexds.values() if ppid in listeners)

    def transient_pids(self):
        """Sessions and remote servers: what runs in the root beside the listener and stand-in."""
        procs = self.root_procs()
        return [pid for pid, (name, ppid) in procs.items()
                if name != "rshstand" and not (name == "vexd" and procs.get(ppid, ("",))[0] != "vexd")]

    def _cleanup(self):
        # Sessions and emulators that are ending get to finish their exit
        # (and the sanitizers their leak check) before the kill.
        wait_until(lambda: not self.transient_pids(), 3)
        if self._failed():
            for name, text in (("vexd stdout", self.stdout()), ("vexd stderr", self.stderr()),
                               ("emulator log", "\n".join(self.log()[-60:]))):
                print("---- %s ----\n%s" % (name, text[-6000:]))
        super()._cleanup()


