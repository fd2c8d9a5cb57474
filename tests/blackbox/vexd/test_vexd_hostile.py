# SPDX-License-Identifier: BSD-2-Clause
"""vexd black-box tests against a hostile member of the tape group, a
misbehaving tape host and an administrator's ordinary mistakes: answers that
cannot be framed, requests before an open, one user holding every session,
the operation map missing or broken, tables that never answer, the socket's
directory, ended sessions and programs left unreaped, the remote shell
program kept in its own group with a clean environment and a filtered error
output, the close correction far into a file, gathered writes of a client
lost in the write that fills the cache, and floods of malformed requests.
"""
import os
import shutil
import socket
import stat
import subprocess
import time

from orvixtest import SOURCE, is_root, prog, wait_until
from vexfix import GIB, MIB, REC, V_ENOSPC, Client, VexdCase, esc, over_both, pattern, read_image

OPTAB = os.path.join(SOURCE, "etc", "vexoptab")


@over_both
class AnswersThatCannotBeFramed(VexdCase):
    """Every answer the link cannot frame ends the session with 5."""

    def setUp(self):
        super().setUp()
        self.img = self.image("w.img", [])
        self.unit("w0", self.img)
        self.start_vexd()

    def test_no_later_answer_is_taken_for_the_next_request(self):
        # Each fault is followed by the remote's refusal of the next
        # command (E28, tape full), which must never reach the client as
        # the answer of a later write.
        long_line = "A" + "0" * 62 + "1024\\n"
        cases = (("too long a line", "2 raw %s\n" % long_line),
                 ("another status letter", "2 raw X1024\\n\n"),
                 ("a NUL in the answer", "2 raw A\\0\\n\n"),
                 ("more acknowledged than sent", "2 ack 2048\n"))
        for name, fault in cases:
            with self.subTest(name):
                self.faults(fault + "3 error %d\n" % V_ENOSPC)
                c = self.client()
                self.assertEqual(c.open("w0", 1), b"OK\n")
                self.assertEqual(c.write(pattern(REC)), b"ER5\n")
                self.assertTrue(c.at_eof(5), "the session ends at once")
                self.assertTrue(wait_until(lambda: self.session_count() == 0, 5))
                self.assertIn("vexd: NOTICE: reply from RMT cannot be framed, link closed\n",
                              self.stderr())
                self.assertEqual(self.writes()[-1:], ["W1024\\n +data 1024"])
                c.drop()


class MissingOrBrokenOperationMap(VexdCase):
    """The emulator reads Linux's operation numbers; the map is missing or broken."""

    emu_env = {"TAPEEMU_OPS": "linux"}

    def setUp(self):
        super().setUp()
        self.data = pattern(2 * REC)
        self.img = self.image("l.img", [self.data])
        self.unit("l0", self.img, vendor="linux")
        self.unit("s0", self.img, vendor="sunos")

    def test_missing_map_refuses_linux_operations_once_told(self):
        self.start_vexd()
        before = self.stderr()
        for how in ("first session", "second session"):
            with self.subTest(how):
                c = self.client()
                self.assertEqual(c.open("l0", 0), b"OK\n")
                for op in (5, 6, 0, 1):
                    self.assertEqual(c.ioctl(op, 1), b"ER22\n")
                self.assertEqual(self.ioctls(), [], "nothing sent")
                # Reads go on, from where the tape was.
                self.assertEqual(c.read(REC), (b"OK1024\n", self.data[:REC]))
                self.assertEqual(c.close(), b"OK\n")
                told = self.stderr()[len(before):]
                before = self.stderr()
                self.assertEqual(told.count("vexd: NOTICE: no operation map for vendor linux\n"), 1,
                                 told)
                # Another vendor's numbers pass unchanged.
                c = self.client()
                self.assertEqual(c.open("s0", 0), b"OK\n")
                self.assertEqual(c.ioctl(6, 1), b"OK0\n")
                self.assertEqual(self.ioctls(), [esc("I6\n1\n")])
                self.assertEqual(c.close(), b"OK\n")
                self.assertTrue(self.wait_log(2))
                self.assertEqual(read_image(self.img), [self.data, b""])
                os.unlink(self.tapelog)

    def test_links_are_not_followed(self):
        # A link, even to the shipped map, is not read: nothing maps.
        shutil.copy(OPTAB, self.path("etc/shipped-optab"))
        self.start_vexd()
        for target in ("vexoptab.dpkg-new", "shipped-optab"):
            with self.subTest(target=target):
                if os.path.lexists(self.path("etc/vexoptab")):
                    os.unlink(self.path("etc/vexoptab"))
                os.symlink(target, self.path("etc/vexoptab"))
                for unit in ("l0", "s0"):
                    c = self.client()
                    self.assertEqual(c.open(unit, 0), b"OK\n")
                    self.assertEqual(c.ioctl(5, 1), b"ER22\n")
                    self.assertEqual(c.close(), b"OK\n")
                self.assertEqual(self.ioctls(), [])
                self.assertIn("vexd: load_op_maps: can't open /etc/vexoptab: a link, not followed\n",
                              self.stderr())

    def test_cell_that_is_no_plain_number_makes_the_map_unusable(self):
        with open(OPTAB) as f:
            good = f.read()
        for bad in ("rewind", "0x6", "000000006", "6.0"):
            with self.subTest(cell=bad):
                # The cell of the rewind's Linux number goes bad.
                self.write("etc/vexoptab", good.replace("5     6 ", "5     %s " % bad))
                if not self.connectable():
                    self.start_vexd()
                before = self.stderr()
                c = self.client()
                self.assertEqual(c.open("l0", 0), b"OK\n")
                for op in (5, 0, 7):
                    self.assertEqual(c.ioctl(op, 1), b"ER22\n")
                self.assertEqual(self.ioctls(), [])
                self.assertEqual(c.close(), b"OK\n")
                told = self.stderr()[len(before):]
                self.assertEqual(told.count("is not a number of at most 8 digits"), 1, told)
                self.assertNotIn(bad, told)
        # The shipped map itself is usable.
        shutil.copy(OPTAB, self.path("etc/vexoptab"))
        c = self.client()
        self.assertEqual(c.open("l0", 0), b"OK\n")
        self.assertEqual(c.ioctl(5, 1), b"OK0\n")
        self.assertEqual(self.ioctls(), [esc("I6\n1\n")])


class RealRmtWithoutOperationMap(VexdCase):
    """GNU tar's rmt on a plain file, its tape operations taken by a preloaded shim."""

    def setUp(self):
        super().setUp()
        wrap = self.real_rmt(optab=False)
        self.data = pattern(2 * REC)
        self.img = self.plain_tape("plain.img", self.data)
        self.unit("r0", self.img, vendor="linux", rmtdir=wrap)
        self.start_vexd()

    def test_no_rewind_reaches_rmt_as_a_file_mark(self):
        c = self.client()
        self.assertEqual(c.open("r0", 0), b"OK\n")
        self.assertEqual(c.ioctl(5, 1), b"ER22\n")
        self.assertEqual(c.read(REC), (b"OK1024\n", self.data[:REC]))
        self.assertEqual(c.close(), b"OK\n")
        self.assertEqual(self.shim_ops(), [])
        with open(self.img, "rb") as f:
            self.assertEqual(f.read(), self.data)
        self.assertIn("vexd: NOTICE: no operation map for vendor linux\n", self.stderr())


class TablesThatNeverAnswer(VexdCase):
    """Tables at their paths that are no regular files: FIFOs nobody writes."""

    def setUp(self):
        super().setUp()
        self.img = self.image("t.img", [pattern(REC)])
        self.unit("t0", self.img)

    def test_fifo_tables_hold_no_session(self):
        for table, want in (("etc/vexerrtab", b"OK\n"), ("etc/vextapetab", b"ER6\n"),
                            ("etc/vexoptab", b"OK\n")):
            with self.subTest(table=table):
                saved = self.path(table + ".saved")
                if os.path.exists(self.path(table)):
                    os.rename(self.path(table), saved)
                os.mkfifo(self.path(table), 0o644)
                if not self.connectable():
                    self.start_vexd()
                t0 = time.monotonic()
                c = self.client()
                self.assertEqual(c.open("t0", 0), want)
                if want == b"OK\n":
                    self.assertEqual(c.read(REC), (b"OK1024\n", pattern(REC)))
                    self.assertEqual(c.close(), b"OK\n")
                self.assertTrue(c.at_eof(5))
                self.assertLess(time.monotonic() - t0, 5)
                name = "/" + table
                self.assertIn("can't open %s" % name, self.stderr())
                os.unlink(self.path(table))
                if os.path.exists(saved):
                    os.rename(saved, self.path(table))


def proc_stat(pid):
    """(state, parent) of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[0], int(fields[1])


def zombies_of(parent):
    """Children of `parent` that have ended and are not reaped."""
    found = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            st = proc_stat(int(d))
            if st and st == ("Z", parent):
                found.append(int(d))
    return found


def proc_uid(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[1])
    return None


class NothingWaitsBeforeAnOpen(VexdCase):
    """Requests before an open, and one user's share of the sessions."""

    needs_rcmd = False

    def test_write_before_an_open_is_answered_without_its_data(self):
        self.start_vexd("-i", "30")
        for req in ("WR1048576\n", "WR1024\n", "WR-5\n", "WR99999999999\n"):
            with self.subTest(req=req):
                c = self.client()
                t0 = time.monotonic()
                self.assertEqual(c.req(req), b"ER22\n")
                self.assertTrue(c.at_eof(5), "the session ends")
                self.assertLess(time.monotonic() - t0, 5)
        self.assertTrue(wait_until(lambda: self.session_count() == 0, 5))

    def connect_as(self, uid, gid):
        """A client connected under user `uid` and group `gid` (its peer ids)."""
        os.setegid(gid)
        os.seteuid(uid)
        try:
            return Client(self.sock)
        finally:
            os.seteuid(0)
            os.setegid(0)

    def test_one_user_holds_at_most_half_the_sessions(self):
        if not is_root():
            self.skipTest("clients of two users need root")
        gid = 65534
        self.start_vexd("-n", "4", "-g", str(gid), "-i", "60")
        self.assertTrue(wait_until(lambda: self.session_count() == 0, 10))
        a = [self.connect_as(65534, gid) for _ in range(3)]
        self.assertTrue(wait_until(lambda: self.session_count() == 2, 10), self.session_count())
        self.assertFalse(wait_until(lambda: self.session_count() > 2, 0.5),
                         "the user's third connection waits")
        a[2].send("xx\n")
        a[2].s.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            a[2].recv_exact(1)
        # Another user of the group is served at once, twice over.
        for _ in range(2):
            b = self.connect_as(65533, gid)
            t0 = time.monotonic()
            self.assertEqual(b.req("xx\n"), b"ER512\n")
            self.assertLess(time.monotonic() - t0, 5)
        # Root is not bound by the share.
        r = self.client()
        self.assertEqual(r.req("xx\n"), b"ER512\n")
        # One of the user's sessions ends: the waiting connection is served.
        a[0].drop()
        a[2].s.settimeout(10)
        self.assertEqual(a[2].reply(), b"ER512\n")
        self.assertEqual(a[1].req("xx\n"), b"ER512\n")

    def test_waiting_connection_that_leaves_is_forgotten(self):
        if not is_root():
            self.skipTest("clients of two users need root")
        gid = 65534
        self.start_vexd("-n", "2", "-g", str(gid), "-i", "60")
        self.assertTrue(wait_until(lambda: self.session_count() == 0, 10))
        held = self.connect_as(65534, gid)
        self.assertTrue(wait_until(lambda: self.session_count() == 1, 10))
        gone = [self.connect_as(65534, gid) for _ in range(3)]
        for c in gone:
            c.drop()
        time.sleep(0.3)
        held.drop()
        # The connections that left get no session when room comes.
        self.assertTrue(wait_until(lambda: self.session_count() == 0, 10))
        self.assertFalse(wait_until(lambda: self.session_count() > 0, 1))
        c = self.connect_as(65534, gid)
        self.assertEqual(c.req("xx\n"), b"ER512\n")


class EndedProcessesAreReaped(VexdCase):
    """No ended session stays a zombie until the next client comes."""

    needs_rcmd = False

    def test_listener_reaps_each_session_as_it_ends(self):
        self.start_vexd()
        [listener] = self.listener_pids()
        for n in range(3):
            c = self.client()
            self.assertEqual(c.req("xx\n"), b"ER512\n")
            self.assertTrue(c.at_eof())
            self.assertTrue(wait_until(lambda: not zombies_of(listener)
                                       and self.session_count() == 0, 3),
                            zombies_of(listener))


class SocketDirectory(VexdCase):
    """The directories of the socket's path."""

    needs_rcmd = False

    def test_directory_others_may_write_refuses_the_start(self):
        cases = (("etc/log", 0o777, None, "/etc/log is writable by others"),
                 ("etc/log", 0o775, None, "/etc/log is writable by others"),
                 ("etc/log", 0o1777, None, "/etc/log is writable by others"),
                 ("etc", 0o757, None, "/etc is writable by others"),
                 ("etc/log", 0o755, 65534, "/etc/log is owned by user 65534"))
        for rel, mode, owner, msg in cases:
            with self.subTest(rel=rel, mode=oct(mode), owner=owner):
                os.chmod(self.path(rel), mode)
                if owner is not None:
                    os.chown(self.path(rel), owner, -1)
                r = self.run_prog([prog("vexd")])
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode(), "vexd: main: %s\n" % msg)
                self.assertFalse(os.path.lexists(self.sock))
                self.assertTrue(wait_until(lambda: not self.vexd_pids(), 10))
                os.chmod(self.path(rel), 0o755)
                os.chown(self.path(rel), 0, -1)

    def test_link_in_place_of_the_directory_refuses_the_start(self):
        os.rmdir(self.path("etc/log"))
        os.makedirs(self.path("elsewhere"))
        os.symlink(self.path("elsewhere"), self.path("etc/log"))
        r = self.run_prog([prog("vexd")])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "vexd: main: /etc/log is not a directory\n")
        self.assertEqual(os.listdir(self.path("elsewhere")), [])


class RootGivenUpBeforeTheClientIsRead(VexdCase):
    """With a remote shell program no reserved port is needed."""

    transport = "program"

    def test_session_runs_as_daemon_before_its_first_request(self):
        if not is_root():
            self.skipTest("giving up root needs root")
        self.start_vexd()
        [listener] = self.listener_pids()
        c = self.client()
        self.assertTrue(wait_until(lambda: self.session_count() == 1, 10))
        [session] = [pid for pid, (name, ppid) in self.root_procs().items()
                     if name == "vexd" and ppid == listener]
        daemon_uid = __import__("pwd").getpwnam("daemon").pw_uid
        self.assertTrue(wait_until(lambda: proc_uid(session) == daemon_uid, 5),
                        proc_uid(session))
        self.assertEqual(c.req("xx\n"), b"ER512\n")


def children_of(parent):
    return [int(d) for d in os.listdir("/proc")
            if d.isdigit() and (proc_stat(int(d)) or ("", 0))[1] == parent]


class ContainedProgram(VexdCase):
    """The remote shell program as a contained child of its session: a
    wrapper around the stand-in shows what it was given, or misbehaves."""

    transport = "program"

    def setUp(self):
        super().setUp()
        if not is_root():
            self.skipTest("the program runs as daemon only when vexd runs as root")
        self.img = self.image("c.img", [pattern(4 * REC)])
        self.unit("c0", self.img)
        self.logs = os.path.dirname(self.prog_log)

    def wrapper(self, body):
        """A program that runs `body` (shell) and then becomes the stand-in."""
        path = os.path.join(self.rshbin, "wrapped")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n%s\nexec %s \"$@\"\n" % (body, self.rshprog))
        os.chmod(path, 0o755)
        self.rsh_program = path
        return path

    def session_pid(self):
        [listener] = self.listener_pids()
        found = [pid for pid, (name, ppid) in self.root_procs().items()
                 if name == "vexd" and ppid == listener]
        return found[0] if found else None

    def test_environment_mask_and_group_of_its_own(self):
        out = os.path.join(self.logs, "probe")
        self.wrapper("tr '\\0' '\\n' < /proc/$$/environ > %s.env; umask > %s.umask; "
                     "echo $$ $(cut -d' ' -f5 /proc/$$/stat) > %s.pgid" % (out, out, out))
        self.start_vexd(env=dict(self.env, SECRET_TOKEN="x", LD_PRELOAD=""))
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        self.assertEqual(c.read(REC), (b"OK1024\n", pattern(REC)))
        self.assertEqual(c.close(), b"OK\n")
        with open(out + ".env") as f:
            env = dict(line.split("=", 1) for line in f.read().splitlines())
        home = __import__("pwd").getpwnam("daemon").pw_dir
        self.assertEqual(env, {"PATH": "/usr/bin:/bin", "HOME": home, "LOGNAME": "daemon",
                               "LANG": "C"})
        with open(out + ".umask") as f:
            self.assertEqual(f.read().strip(), "0077")
        with open(out + ".pgid") as f:
            pid, pgid = f.read().split()
        self.assertEqual(pid, pgid, "the program leads a group of its own")

    def test_error_output_is_prefixed_shown_and_bounded(self):
        # Escape sequences, a line posing as vexd's own notice, a NUL, and
        # 2 MB in one go.
        self.wrapper("printf 'vexd: NOTICE: forged\\033[2J\\033]0;title\\007\\n' >&2; "
                     "printf 'caf\\303\\251 \\302\\233x\\000y\\n' >&2; "
                     "head -c 2000000 /dev/zero | tr '\\0' 'F' >&2")
        self.start_vexd(debug=None)
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        self.assertEqual(c.close(), b"OK\n")
        self.assertTrue(c.at_eof())
        self.assertTrue(wait_until(lambda: b"more bytes of error output not shown"
                                   in self.read("dev/syscon", binary=True), 10))
        console = self.read("dev/syscon", binary=True)
        self.assertNotIn(b"\x1b", console)
        self.assertNotIn(b"\x07", console)
        self.assertNotIn(b"\x00", console)
        self.assertNotIn(b"\xc2\x9b", console, "a C1 control is shown, not passed")
        lines = console.decode("utf-8").splitlines()
        for line in lines:
            self.assertFalse(line.startswith("vexd: NOTICE: forged"), line)
        self.assertIn("vexd: 127.0.0.1: vexd: NOTICE: forged^[[2J^[]0;title^G", lines)
        # A whole UTF-8 character passes; the C1 control's bytes are shown
        # as the log daemon shows them.
        self.assertIn("vexd: 127.0.0.1: caf\u00e9 B^[x^@y", lines)
        shown = [line for line in lines if line.startswith("vexd: 127.0.0.1: ")]
        [note] = [line for line in shown if "not shown" in line]
        self.assertLessEqual(sum(len(line.encode()) + 1 for line in shown if line != note), 4096)
        held = int(note.split()[2])
        flood = sum(line.count("F") for line in shown)
        # Every byte of the flood is shown or counted (line ends count too).
        self.assertGreaterEqual(flood + held, 2000000)
        self.assertLessEqual(flood + held, 2000000 + 2000000 // 256 + 1)

    def test_child_left_behind_ends_with_the_session(self):
        pidfile = os.path.join(self.logs, "child.pid")
        self.wrapper("sleep 300 & echo $! > %s" % pidfile)
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        with open(pidfile) as f:
            child = int(f.read())
        self.assertIsNotNone(proc_stat(child))
        self.assertEqual(c.close(), b"OK\n")
        self.assertTrue(c.at_eof())
        self.assertTrue(wait_until(lambda: proc_stat(child) in (None,) or
                                   proc_stat(child)[0] == "Z", 10), proc_stat(child))
        self.assertTrue(wait_until(lambda: self.session_count() == 0, 10))

    def test_program_that_ends_is_reaped_at_once(self):
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        session = self.session_pid()
        relay = [p for p in children_of(session)
                 if (proc_stat(p) or ("", 0))[0] != "Z" and open("/proc/%d/comm" % p).read()
                 .strip() == "vexd"]
        programs = [p for p in children_of(session) if p not in relay]
        self.assertEqual(len(programs), 1, children_of(session))
        os.kill(programs[0], 9)
        # The session waits for its client, and still reaps the program.
        self.assertTrue(wait_until(lambda: not zombies_of(session) and
                                   not children_of(session), 5), children_of(session))
        self.assertEqual(c.read(REC), (b"ER134\n", b""))

    def test_program_daemon_cannot_run_refuses_the_start(self):
        hidden = self.path("rootonly")
        os.makedirs(hidden)
        os.chmod(hidden, 0o700)
        prog_path = os.path.join(hidden, "rshprog")
        shutil.copy(self.rshprog, prog_path)
        r = self.run_prog([prog("vexd"), "-d", "1", "-r", prog_path])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "vexd: main: -r %s: user daemon cannot run it: "
                         "Permission denied\n" % prog_path)
        self.assertFalse(os.path.lexists(self.sock))


class CloseCorrection:
    """The middle file reset of a no-rewind unit ("...n") far into a file."""

    def read_then_close(self, unit, far):
        """Reads `far` bytes from the start of the unit's file through the
        cache, a no-op operation, then the close: it must answer OK."""
        c = self.client()
        c.s.settimeout(120)
        self.assertEqual(c.open(unit, 0), b"OK\n")
        buf = bytearray(MIB)
        at = 0
        while at < far:
            n = min(MIB, far - at)
            r = c.read_into(n, buf)
            if r != b"OK%d\n" % n:
                self.fail("read at %d: %r" % (at, r))
            at += n
        self.assertEqual(c.ioctl(7, 1), b"OK0\n")
        self.assertEqual(c.close(), b"OK\n")
        self.assertTrue(c.at_eof(60))
        self.assertIn("performed a middle file reset", self.stdout())


class CloseCorrectionPastFourGiB(VexdCase, CloseCorrection):
    """On the endless remote: 4 GiB and three records into its one file."""

    emu_env = {"TAPEEMU_ENDLESS": "1"}

    def test_reads_forward_in_pieces_that_add_up(self):
        self.unit("een", "/endless", vendor="tvend", recsize=REC, optimize="Y")
        self.start_vexd()
        far = 4 * GIB + 3 * REC
        self.read_then_close("een", far)
        cmds = self.commands()
        at = cmds.index(esc("I7\n1\n"))
        # Back one file, then reads of at most a buffer of whole records up
        # to the client's position, then the client's last operation again.
        self.assertEqual(cmds[at + 1], esc("I2\n1\n"))
        reads = []
        for cmd in cmds[at + 2:]:
            if not cmd.startswith("R"):
                break
            reads.append(int(cmd[1:].split("\\n")[0]))
        self.assertEqual(sum(reads), far)
        self.assertTrue(all(0 < n <= MIB and n % REC == 0 for n in reads), reads[:5])
        self.assertEqual(cmds[at + 2 + len(reads):], [esc("I7\n1\n"), esc("C/endless\n")])


class RealRmtCloseCorrectionPastFourGiB(VexdCase, CloseCorrection):
    """GNU tar's rmt on a sparse plain file past 4 GiB, its tape operations
    taken by the preloaded shim (a back space file goes to the file's start)."""

    def test_reads_forward_in_pieces_through_rmt(self):
        wrap = self.real_rmt()
        img = self.plain_tape("sparse.img")
        far = 4 * GIB + 3 * REC
        os.truncate(img, far + 8 * MIB)
        self.unit("rsn", img, vendor="linux", rmtdir=wrap, recsize=REC, optimize="Y")
        self.start_vexd()
        self.read_then_close("rsn", far)
        # The client's no-op, the back space file, the no-op again.
        self.assertEqual(self.shim_ops(), ["op 8 count 1", "op 2 count 1", "op 8 count 1"])


@over_both
class GatheredWritesAndMalformedFloods(VexdCase):
    """What a cached write session keeps when its client misbehaves."""

    def setUp(self):
        super().setUp()
        self.write_cache_unit()
        self.img_unit = "w0"

    def test_lost_inside_the_filling_write_keeps_the_acknowledged_records(self):
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("w0", 1), b"OK\n")
        for i in range(448):
            self.assertEqual(c.write(pattern(2 * REC, i)), b"OK2048\n")
        # 896 records gathered, seven eighths of the cache; this write of
        # 100 more would fill it, and the client is lost in the middle of
        # its data.
        c.send("WR%d\n" % (100 * REC), pattern(10 * REC, 9))
        self.assertTrue(wait_until(lambda: self.writes() == ["W%d\\n +data %d" % (
            896 * REC, 896 * REC)], 5), self.writes())
        c.drop()
        self.assertTrue(wait_until(lambda: self.session_count() == 0, 5))
        self.assertTrue(self.wait_log())
        self.assertEqual(read_image(self.img), [b"".join(pattern(2 * REC, i) for i in range(448))])

    def test_malformed_flood_is_told_in_a_few_lines_and_ends_the_session(self):
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("w0", 1), b"OK\n")
        self.assertEqual(c.write(pattern(2 * REC)), b"OK2048\n")
        before = self.stderr()
        # An unknown command, requests without their lines, another
        # request number.
        bad = ["xx\n", "RD", "IO5\n1\n1\n", "WR"] * 5
        for n, req in enumerate(bad[:10]):
            self.assertEqual(c.req(req), b"ER512\n", n)
        # The eleventh gets its reply and ends the session.
        self.assertEqual(c.req(bad[10]), b"ER512\n")
        self.assertTrue(c.at_eof(5))
        self.assertTrue(wait_until(lambda: self.session_count() == 0, 5))
        told = self.stderr()[len(before):].splitlines()
        malformed = [line for line in told if line.startswith("vexd: get_ctrl: ")]
        self.assertEqual(len(malformed), 6, told)
        self.assertEqual(malformed[-1],
                         "vexd: get_ctrl: more malformed requests from vex, not reported")
        self.assertIn("vexd: NOTICE: 11 malformed requests from vex, session ended", told)
        # What it wrote and was told was written reached the tape.
        self.assertTrue(self.wait_log())
        self.assertEqual(read_image(self.img), [pattern(2 * REC)])


class RealRmtGatheredWrites(VexdCase):
    """GNU tar's rmt on a plain file: what a client lost inside the write
    that fills the cache leaves on the tape, and the sessions reaped."""

    def setUp(self):
        super().setUp()
        if not os.access("/usr/sbin/rmt", os.X_OK):
            self.skipTest("/usr/sbin/rmt is not installed (Debian's tar)")
        self.img = self.plain_tape("real.img")
        self.unit("rw", self.img, vendor="lnx", rmtdir="/usr/sbin", recsize=REC, optimize="Y")
        self.start_vexd()

    def test_lost_inside_the_filling_write_keeps_the_acknowledged_records(self):
        [listener] = self.listener_pids()
        c = self.client()
        self.assertEqual(c.open("rw", 1), b"OK\n")
        for i in range(896):
            self.assertEqual(c.write(pattern(REC, i)), b"OK1024\n")
        c.send("WR%d\n" % (64 * REC), pattern(REC, 9))
        self.assertTrue(wait_until(lambda: os.path.getsize(self.img) == 896 * REC, 5),
                        os.path.getsize(self.img))
        c.drop()
        self.assertTrue(wait_until(lambda: self.session_count() == 0, 5))
        self.assertTrue(wait_until(lambda: not zombies_of(listener), 3), zombies_of(listener))
        with open(self.img, "rb") as f:
            self.assertEqual(f.read(), b"".join(pattern(REC, i) for i in range(896)))
