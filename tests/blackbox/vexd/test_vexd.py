# SPDX-License-Identifier: BSD-2-Clause
"""vexd black-box tests without the record cache: start-up, the packet
protocol, refusals, error numbers and maps, lost client and lost remote.

Each case runs vexd in a scratch root against the tape emulator behind the
remote-shell stand-in, and checks the exact reply packets and the exact RMT
commands that reached the emulator.
"""
import grp
import os
import pwd
import re
import resource
import socket
import stat
import subprocess
import unittest

from orvixtest import is_root, prog, unprivileged, wait_until, write_file
from vexfix import IOCTL, V_EIO, Client, VexdCase, esc, over_both, pattern, read_image


class StartUp(VexdCase):
    """Options, messages and exit statuses, the two modes, the socket."""

    needs_rcmd = False

    def test_bad_options_print_usage_and_exit_1(self):
        for args in (["-x"], ["-c"], ["-d"], ["-q", "1"], ["-r"]):
            with self.subTest(args=args):
                r = self.run_prog([prog("vexd")] + args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, b"Usage: vexd [-c <cache_size>]\n")
                self.assertFalse(os.path.exists(self.sock))

    def test_remote_shell_program_must_be_an_absolute_executable(self):
        nox = self.write("noexec", "")
        cases = (
            ("ssh", b"vexd: main: -r ssh: the remote shell program must be an absolute path\n"),
            (self.path("none"), b"vexd: main: -r %s: No such file or directory\n"
             % self.path("none").encode()),
            (nox, b"vexd: main: -r %s: Permission denied\n" % nox.encode()),
        )
        for program, msg in cases:
            with self.subTest(program=program):
                r = self.run_prog([prog("vexd"), "-d", "1", "-r", program])
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, msg)
                self.assertFalse(os.path.exists(self.sock))

    def test_privilege_refused_for_an_ordinary_user(self):
        if not is_root():
            self.skipTest("running as another user needs root")
        stale = self.write("etc/log/.vex", "stale")
        r = self.run_prog(unprivileged([prog("vexd"), "-d", "1"]))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"User lacks appropriate privilege to start vexd.\n")
        self.assertEqual(r.stdout, b"")
        # Nothing else happened: the stale file is still there, nothing listens.
        self.assertEqual(self.read("etc/log/.vex"), "stale")
        self.assertTrue(os.path.isfile(stale))

    def test_stale_socket_is_replaced(self):
        # A socket left by an earlier run: nobody accepts on it.
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(self.sock)
        s.close()
        self.start_vexd()
        self.assertTrue(self.connectable())

    def test_second_instance_refused(self):
        for mode in (1, None):
            with self.subTest(debug=mode):
                self.start_vexd(debug=mode)
                first = self.listener_pids()
                r = self.run_prog([prog("vexd")] + (["-d", "1"] if mode else []))
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, b"vexd: main: vexd already running on /etc/log/.vex\n")
                self.assertTrue(self.connectable(), "the first one keeps its socket")
                self.assertTrue(all(os.path.exists("/proc/%d" % pid) for pid in first))
                self.assertTrue(self.stop_vexd())
                os.unlink(self.sock)

    def test_what_is_not_a_socket_is_left_alone(self):
        target = self.write("elsewhere", "keep me")
        makers = (("regular file", lambda p: write_file(p, "precious")),
                  ("link", lambda p: os.symlink(target, p)),
                  ("directory", lambda p: os.mkdir(p)))
        for name, make in makers:
            with self.subTest(name):
                make(self.sock)
                before = os.lstat(self.sock)
                for mode in (["-d", "1"], []):
                    r = self.run_prog([prog("vexd")] + mode)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stderr, b"vexd: main: /etc/log/.vex exists and is not a "
                                               b"socket; left alone\n")
                after = os.lstat(self.sock)
                self.assertEqual((before.st_ino, before.st_mode), (after.st_ino, after.st_mode))
                self.assertTrue(wait_until(lambda: not self.vexd_pids(), 10))
                if name == "directory":
                    os.rmdir(self.sock)
                else:
                    os.unlink(self.sock)
        self.assertEqual(self.read("elsewhere"), "keep me")

    def test_missing_socket_directory_is_made(self):
        # Mode 0755 whatever the starter's mask.
        for mode in (["-d", "1"], []):
            with self.subTest(mode=mode):
                os.rmdir(self.path("etc/log"))
                with open(self.vexd_out, "ab") as out, open(self.vexd_err, "ab") as err:
                    p = self.spawn(["sh", "-c", 'umask 0; exec "$@"', "sh", prog("vexd")] + mode,
                                   stdout=out, stderr=err, stdin=subprocess.DEVNULL)
                self.assertEqual(p.wait(timeout=10), 0, self.stderr())
                for pid in self.vexd_pids():
                    self.track_pid(pid)
                st = os.lstat(self.path("etc/log"))
                self.assertTrue(stat.S_ISDIR(st.st_mode))
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o755)
                self.assertTrue(wait_until(self.connectable, 10))
                self.assertTrue(self.stop_vexd())
                os.unlink(self.sock)

    def test_launcher_returns_once_the_socket_listens(self):
        # No waiting: a client may connect the moment the launcher is back.
        for mode in (["-d", "1"], []):
            with self.subTest(mode=mode):
                with open(self.vexd_out, "ab") as out, open(self.vexd_err, "ab") as err:
                    p = self.spawn([prog("vexd")] + mode, stdout=out, stderr=err,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(p.wait(timeout=10), 0, self.stderr())
                for pid in self.vexd_pids():
                    self.track_pid(pid)
                c = self.client()
                self.assertEqual(c.req("xx\n"), b"ER512\n")
                self.assertTrue(self.stop_vexd())
                os.unlink(self.sock)

    def test_bad_session_count_or_idle_time(self):
        for args, msg in ((["-n", "0"], b"-n wants a session count from 1 to 256"),
                          (["-n", "257"], b"-n wants a session count from 1 to 256"),
                          (["-n", "x"], b"-n wants a session count from 1 to 256"),
                          (["-i", "0"], b"-i wants a number of seconds from 1 to 3600")):
            with self.subTest(args=args):
                r = self.run_prog([prog("vexd"), "-d", "1"] + args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, b"vexd: main: " + msg + b"\n")
                self.assertFalse(os.path.exists(self.sock))

    def test_debug_mode_keeps_terminal_group_and_directory(self):
        p = self.start_vexd(debug=3)
        self.assertTrue(wait_until(lambda: "PARENT: blocking until get vex connect req\n"
                                   in self.stdout()))
        [pid] = self.listener_pids()
        self.assertEqual(os.getpgid(pid), p.pid, "no new process group in debug mode")
        self.assertEqual(os.readlink("/proc/%d/cwd" % pid), os.getcwd())
        self.assertEqual(os.readlink("/proc/%d/fd/1" % pid), self.vexd_out)
        self.assertEqual(self.read("dev/syscon"), "")

    def test_daemon_mode_detaches_to_the_console(self):
        self.start_vexd(debug=None)
        pids = self.listener_pids()
        self.assertEqual(len(pids), 1, pids)
        pid = pids[0]
        self.assertNotEqual(os.getpgid(pid), os.getpgid(0))
        self.assertNotEqual(os.getpgid(pid), pid, "the listener is the second fork")
        self.assertEqual(os.readlink("/proc/%d/cwd" % pid), "/")
        console = self.path("dev/syscon")
        self.assertEqual(os.readlink("/proc/%d/fd/1" % pid), console)
        self.assertEqual(os.readlink("/proc/%d/fd/2" % pid), console)
        with open("/proc/%d/status" % pid) as f:
            self.assertIn("Umask:\t0000", f.read())
        # A session's messages reach the console, and nothing is traced.
        c = self.client()
        self.assertEqual(c.req("xx\n"), b"ER512\n")
        self.assertTrue(wait_until(lambda: "vexd: get_ctrl: invalid cmd code from vex\n"
                                   in self.read("dev/syscon")))
        self.assertEqual(self.stdout(), "")
        self.assertNotIn("PARENT", self.read("dev/syscon"))

    def test_daemon_mode_without_console_says_so(self):
        os.unlink(self.path("dev/syscon"))
        self.start_vexd(debug=None)
        self.assertTrue(self.wait_stderr("vexd: NOTICE: can't open /dev/syscon\n"))
        self.assertIn("vexd: main: open: ", self.stderr())

    def test_debug_level_is_clamped(self):
        # Only level 9 dumps the error map when a session starts; every
        # other value, valid or not, gives level 1, which traces.
        for value, dumps in (("0", False), ("10", False), ("x", False), ("9", True)):
            with self.subTest(d=value):
                if os.path.exists(self.vexd_out):
                    os.unlink(self.vexd_out)
                p = self.start_vexd(debug=value)
                c = self.client()
                self.assertEqual(c.req("xx\n"), b"ER512\n")
                self.assertTrue(c.at_eof())
                self.assertTrue(wait_until(lambda: "handle_internal_error" in self.stdout()))
                self.assertEqual("dumping errno maps" in self.stdout(), dumps)
                os.killpg(p.pid, 15)
                self.assertTrue(wait_until(lambda: not self.vexd_pids(), 20))

    def test_cache_size_is_clamped(self):
        # Before any open a read is refused with 22 when it exceeds the
        # buffer; otherwise it goes for the (absent) remote and gets 134.
        for args, fits, too_big in (([], 1048576, 1048577),
                                    (["-c", "100"], 1048576, 1048577),
                                    (["-c", "4194304"], 4194304, 4194305)):
            with self.subTest(c=args):
                p = self.start_vexd(*args)
                c = self.client()
                self.assertEqual(c.req("RD%d\n" % too_big), b"ER22\n")
                c = self.client()
                self.assertEqual(c.req("RD%d\n" % fits), b"ER134\n")
                self.assertTrue(c.at_eof())
                os.killpg(p.pid, 15)
                self.assertTrue(wait_until(lambda: not self.vexd_pids(), 20))

    def test_first_request_without_open_ends_the_session(self):
        self.start_vexd()
        cases = (("RD10\n", b"", b"ER134\n"),
                 ("CL\n", b"", b"ER134\n"),
                 ("IO%d\n5\n1\n" % IOCTL, b"", b"ER134\n"),
                 ("WR4\n", b"abcd", b"ER22\n"))
        for text, data, want in cases:
            with self.subTest(req=text):
                c = self.client()
                self.assertEqual(c.req(text, data), want)
                self.assertTrue(c.at_eof())

    def test_unknown_service_fails_the_open(self):
        self.write("etc/services", "other\t999/tcp\n")
        self.write("etc/vextapetab", "t0 127.0.0.1 tvend /nowhere /nowhere 0 N\n")
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("t0"), b"ER5\n")
        self.assertTrue(c.at_eof())
        self.assertIn("vexd: rmtd_open: getservbyname: shell/tcp, unknown service\n",
                      self.stderr())

    def test_unit_not_in_table_or_table_missing(self):
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("t0"), b"ER6\n")
        self.assertTrue(c.at_eof())
        self.assertIn("vexd: host_info: can't open /etc/vextapetab\n",
                      self.stderr())
        self.write("etc/vextapetab", "t1 127.0.0.1 tvend /x /y 0 N\n")
        c = self.client()
        self.assertEqual(c.open("T1"), b"ER6\n")
        self.assertTrue(c.at_eof())


class SessionLimits(VexdCase):
    """A bounded number of sessions, idle clients dropped, accept failures survived."""

    needs_rcmd = False

    def test_forty_idle_clients(self):
        self.start_vexd("-i", "6")
        # Let the start-up probe's session end before counting.
        self.assertTrue(wait_until(lambda: self.session_count() == 0, 10))
        clients = [self.client() for _ in range(40)]
        self.assertTrue(wait_until(lambda: self.session_count() == 32, 10), self.session_count())
        self.assertFalse(wait_until(lambda: self.session_count() > 32, 0.5))
        # Eight sessions end; the eight waiting clients are served in their place.
        for c in clients[:8]:
            self.assertEqual(c.req("xx\n"), b"ER512\n")
            self.assertTrue(c.at_eof())
        for c in clients[32:]:
            self.assertEqual(c.req("xx\n"), b"ER512\n")
        # The others never asked for anything and are dropped after the limit.
        for c in clients[8:32]:
            self.assertTrue(c.at_eof(timeout=20))
        self.assertTrue(wait_until(lambda: self.session_count() == 0, 10))
        self.assertIn("CHILD: no request within 6 seconds, connection dropped\n", self.stdout())
        c = self.client()
        self.assertEqual(c.req("xx\n"), b"ER512\n")

    def test_request_sent_in_pieces_within_the_limit_is_served(self):
        self.start_vexd("-i", "3")
        c = self.client()
        c.s.sendall(b"xx\n")
        c.s.settimeout(1)
        with self.assertRaises(socket.timeout, msg="part of a request waits for the rest"):
            c.s.recv(1)
        c.s.settimeout(10)
        c.s.sendall(b"\0" * 29)
        self.assertEqual(c.reply(), b"ER512\n")
        # A request that never completes is dropped like silence.
        c = self.client()
        c.s.sendall(b"RD1")
        self.assertTrue(c.at_eof(timeout=15))

    def test_session_count_option(self):
        self.start_vexd("-n", "2")
        self.assertTrue(wait_until(lambda: self.session_count() == 0, 10))
        a, b, waiting = self.client(), self.client(), self.client()
        self.assertTrue(wait_until(lambda: self.session_count() == 2, 10))
        waiting.send("xx\n")
        self.assertFalse(wait_until(lambda: self.session_count() > 2, 0.5))
        waiting.s.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            waiting.recv_exact(1)
        a.drop()
        waiting.s.settimeout(10)
        self.assertEqual(waiting.reply(), b"ER512\n")
        self.assertEqual(b.req("xx\n"), b"ER512\n")

    def test_accept_failure_under_a_descriptor_limit_recovers(self):
        self.start_vexd()
        [pid] = self.listener_pids()
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        # Every descriptor the listener may have is in use: accept must fail.
        used = len(os.listdir("/proc/%d/fd" % pid))
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (used, hard))
        c = self.client()
        c.send("xx\n")
        self.assertTrue(self.wait_stderr("vexd: main: accept: Too many open files\n"))
        # Reported once however long it lasts; the listener waits and tries again.
        self.assertFalse(wait_until(lambda: self.stderr().count("vexd: main: accept") > 1, 2.5))
        self.assertEqual(self.listener_pids(), [pid])
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(c.reply(), b"ER512\n")
        self.assertEqual(self.client().req("xx\n"), b"ER512\n")
        self.assertEqual(self.stderr().count("vexd: main: accept"), 1)


class SocketAccess(VexdCase):
    """Only root and the socket's group may connect; sessions note who did."""

    needs_rcmd = False
    GID = 4242 + os.getpid() % 1000  # a group that no user of the host is in

    def setUp(self):
        super().setUp()
        if not is_root():
            self.skipTest("running clients as other users needs root")

    def as_user(self, cmd, groups=None):
        """cmd run as an unprivileged user, in the given extra groups only."""
        groups = ["--groups=" + ",".join(map(str, groups))] if groups else ["--clear-groups"]
        return ["setpriv", "--reuid=65534", "--regid=65534"] + groups + [
            "--inh-caps=-all", "--bounding-set=-all", "--"] + list(cmd)

    def test_socket_mode_owner_and_group(self):
        try:
            tape = grp.getgrnam("tape").gr_gid
        except KeyError:
            tape = 0
        for args, gid in (([], tape), (["-g", str(self.GID)], self.GID),
                          (["-g", "root"], 0)):
            with self.subTest(args=args):
                for mode in (None, 1):
                    self.start_vexd(*args, debug=mode)
                    st = os.lstat(self.sock)
                    self.assertTrue(stat.S_ISSOCK(st.st_mode))
                    self.assertEqual(stat.S_IMODE(st.st_mode), 0o660)
                    self.assertEqual((st.st_uid, st.st_gid), (0, gid))
                    self.assertTrue(self.stop_vexd())

    def test_unknown_group_refuses_the_start(self):
        r = self.run_prog([prog("vexd"), "-d", "1", "-g", "no-such-group-here"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"vexd: main: unknown group no-such-group-here\n")
        self.assertFalse(os.path.exists(self.sock))

    def test_outsider_refused_at_connect_member_served_and_traced(self):
        self.start_vexd("-g", str(self.GID))
        vt = [prog("vextape"), "-s", self.sock, "t0", "read"]
        r = self.run_prog(self.as_user(vt))
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(b"vextape: connect: connection to the proxy failed: Permission denied",
                      r.stderr)
        self.assertNotIn("uid 65534", self.stdout())
        r = self.run_prog(self.as_user(vt, groups=[self.GID]))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"vextape: open: error 6: unit unknown", r.stderr)
        self.assertTrue(wait_until(lambda: re.search(
            r"CHILD: client pid \d+ uid 65534 gid 65534\n", self.stdout())))


class VextapeCommand(VexdCase):
    """The client command's messages and exit statuses."""

    needs_rcmd = False

    def test_usage_unreachable_and_refused(self):
        vt = prog("vextape")
        for args in ([], ["t0"], ["t0", "spin"], ["-b", "0", "t0", "read"],
                     ["-m", "3", "t0", "read"]):
            with self.subTest(args=args):
                r = self.run_prog([vt] + args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"usage: vextape", r.stderr)
                self.assertIn(b"exit status:", r.stderr)
        r = self.run_prog([vt, "t0", "read"])
        self.assertEqual(r.returncode, 3)
        self.assertIn(b"vextape: connect: connection to the proxy failed: ", r.stderr)
        self.start_vexd()
        r = self.run_prog([vt, "t0", "read"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"vextape: open: error 6: unit unknown, "
                                   b"or end of file already read\n")
        r = self.run_prog([vt, "-s", self.sock, "t0", "rewind"])
        self.assertEqual(r.returncode, 1)


@over_both
class Protocol(VexdCase):
    """Requests and replies, uncached, against the emulator."""

    def setUp(self):
        super().setUp()
        self.img = self.image("t0.img", [pattern(300), pattern(2048, 7)])
        self.unit("t0", self.img)
        self.unit("w0", self.image("w0.img", []))
        self.start_vexd()

    def test_write_session_exact_packets_and_commands(self):
        c = self.client()
        self.assertEqual(c.open("w0", 1), b"OK\n")
        self.assertEqual(c.write(b"0123456789"), b"OK10\n")
        self.assertEqual(c.ioctl(0, 1), b"OK0\n")
        self.assertEqual(c.write(b"xyz"), b"OK3\n")
        self.assertEqual(c.close(), b"OK\n")
        self.assertTrue(c.at_eof())
        self.assertTrue(self.wait_log())
        w0 = os.path.join(self.tapes, "w0.img")
        self.assertEqual(self.commands(), [
            esc("O%s\n1\n" % w0), esc("W10\n") + " +data 10", esc("I0\n1\n"),
            esc("W3\n") + " +data 3", esc("C%s\n" % w0)])
        self.assertEqual(read_image(w0), [b"0123456789", b"xyz"])

    def test_read_to_end_of_file_then_refused_until_rewind(self):
        c = self.client()
        self.assertEqual(c.open("t0", 0), b"OK\n")
        self.assertEqual(c.read(0), (b"OK0\n", b""))
        self.assertEqual(c.read(512), (b"OK300\n", pattern(300)))
        self.assertEqual(c.read(512), (b"OK0\n", b""))
        n = len(self.commands())
        self.assertEqual(c.read(512), (b"ER6\n", b""))
        self.assertEqual(c.read(0), (b"OK0\n", b""), "a zero read is still answered")
        self.assertEqual(c.ioctl(5, 1), b"OK0\n")
        self.assertEqual(c.read(100), (b"OK100\n", pattern(100)))
        self.assertEqual(c.close(), b"OK\n")
        cmds = self.commands()
        self.assertEqual(cmds[n:], [esc("R0\n"), esc("I5\n1\n"), esc("R100\n"),
                                    esc("C%s\n" % self.img)])
        self.assertEqual(cmds[:n], [esc("O%s\n0\n" % self.img), esc("R0\n"), esc("R512\n"),
                                    esc("R512\n")])

    def test_file_spacing_uncached_reopens_reading(self):
        c = self.client()
        self.assertEqual(c.open("t0", 0), b"OK\n")
        self.assertEqual(c.read(4096), (b"OK300\n", pattern(300)))
        self.assertEqual(c.read(4096), (b"OK0\n", b""))
        self.assertEqual(c.read(4096), (b"ER6\n", b""))
        # The read of 0 bytes moved the emulator past the mark; forward
        # space file 0 changes nothing, a back space file and forward space
        # file lead to the second file again.
        self.assertEqual(c.ioctl(1, 0), b"OK0\n")
        self.assertEqual(c.read(4096), (b"ER6\n", b""))
        self.assertEqual(c.ioctl(2, 1), b"OK0\n")
        self.assertEqual(c.ioctl(1, 1), b"OK0\n")
        self.assertEqual(c.read(4096), (b"OK2048\n", pattern(2048, 7)))
        # Record spacing is forwarded uncached; at the end of the file it
        # crosses the mark and fails with the vendor's EIO, translated.
        self.assertEqual(c.ioctl(3, 2), b"ER5\n")
        self.assertIn(esc("I3\n2\n"), self.commands())

    def test_remote_count_larger_than_asked_is_cut(self):
        self.faults("2 ack 600\n")
        c = self.client()
        self.assertEqual(c.open("t0", 0), b"OK\n")
        r, data = c.read(512)
        self.assertEqual(r, b"OK512\n")
        self.assertEqual(data, pattern(300) + b"Z" * 212)
        self.assertEqual(c.read(16), (b"OK0\n", b""), "session goes on in step")

    def test_refusals_leave_the_session_usable(self):
        c = self.client()
        self.assertEqual(c.open("t0", 0), b"OK\n")
        before = len(self.commands())
        cases = (
            ("rd10\n", b"", b"ER512\n"),
            ("SL1\n2\n", b"", b"ER512\n"),
            ("IO5\n5\n1\n", b"", b"ER512\n"),
            ("IO%d\n5\n" % IOCTL, b"", b"ER512\n"),
            ("RD", b"", b"ER512\n"),
            ("RD1048577\n", b"", b"ER22\n"),
            ("RD-1\n", b"", b"ER22\n"),
            ("WR2000\n", pattern(2000), b"ER22\n"),
            ("WR-5\n", b"", b"ER22\n"),
            ("OPt0\n0\n", b"", b"ER22\n"),
            # A full 32-byte text loses its last byte, here the newline.
            ("RD" + "0" * 27 + "64\n", b"", b"ER512\n"),
        )
        for text, data, want in cases:
            with self.subTest(req=text):
                self.assertEqual(c.req(text, data), want)
        self.assertEqual(self.commands()[before:], [], "no refusal reached the remote")
        # The 31-byte form of the last request is whole.
        self.assertEqual(c.req("RD" + "0" * 26 + "64\n"), b"OK64\n")
        self.assertEqual(c.recv_exact(64), pattern(64))
        self.assertEqual(c.close(), b"OK\n")
        self.assertEqual(self.commands()[before:],
                         [esc("R64\n"), esc("C%s\n" % self.img)])

    def test_open_text_forwards_only_the_mode(self):
        for text in ("OPt0\n0\nR5\n", "OPt0\n3\n", "OPt0\n0x\n", "OPt0\n-1\n"):
            with self.subTest(req=text):
                c = self.client()
                self.assertEqual(c.req(text), b"ER22\n")
                self.assertTrue(c.at_eof())
        self.assertEqual(self.commands(), [])
        c = self.client()
        self.assertEqual(c.req("OPt0\n2\n"), b"OK\n")
        self.assertEqual(self.commands(), [esc("O%s\n2\n" % self.img)])

    def test_direction_checked_against_open_mode(self):
        c = self.client()
        self.assertEqual(c.open("w0", 1), b"OK\n")
        self.assertEqual(c.read(10), (b"ER22\n", b""))
        c2 = self.client()
        self.assertEqual(c2.open("t0", 0), b"OK\n")
        self.assertEqual(c2.write(b"abc"), b"ER22\n")
        self.assertEqual(c2.read(10), (b"OK10\n", pattern(10)), "write data was discarded")

    def test_unknown_unit_and_remote_refusal_end_the_session(self):
        c = self.client()
        self.assertEqual(c.open("nope"), b"ER6\n")
        self.assertTrue(c.at_eof())
        self.unit("gone", os.path.join(self.tapes, "missing.img"))
        c = self.client()
        self.assertEqual(c.open("gone"), b"ER2\n", "ENOENT of the test vendor translated")
        self.assertTrue(c.at_eof())

    def test_lost_client_tells_the_remote_to_close(self):
        c = self.client()
        self.assertEqual(c.open("t0", 0), b"OK\n")
        c.drop()
        self.assertTrue(self.wait_log())
        cmds = self.commands()
        self.assertEqual(cmds[1], esc("C<dummy_name>\n"))
        # The two "!" lines may be cut off by the session's exit.
        self.assertIn(cmds[2:], ([], [esc("!\n")], [esc("!\n")] * 2))
        self.assertTrue(wait_until(lambda: self.session_count() == 0))

    def test_lost_remote_gives_134_and_ends(self):
        for fault in ("2 drop\n", "2 rawdrop A1\n"):
            with self.subTest(fault=fault):
                self.faults(fault)
                c = self.client()
                self.assertEqual(c.open("t0", 0), b"OK\n")
                self.assertEqual(c.req("RD10\n"), b"ER134\n")
                self.assertTrue(c.at_eof())
                self.assertIn("vexd: NOTICE: connection w/ RMT was broken\n", self.stderr())

    def test_malformed_remote_replies(self):
        long_a = "A" + "0" * 61 + "1\\n"         # 64 bytes with its newline
        ok_a = "A" + "0" * 60 + "1\\n"           # 63 bytes
        long_e = "E105\\n" + "x" * 58 + "\\n"    # 64 bytes over two lines
        # An answer that cannot be framed ends the session with 5: the link
        # cannot tell where the next answer begins.
        cases = (
            ("raw " + long_a, b"ER5\n", "too large reply from RMT"),
            ("rawdata %s 1" % ok_a, b"OK1\n", None),
            ("raw X12\\n", b"ER5\n", "invalid reply status from RMT"),
            ("raw " + long_e, b"ER5\n", "too large reply from RMT"),
            ("rawdata A4000000\\n 4000000", b"ER5\n", None),
        )
        for fault, want, msg in cases:
            with self.subTest(fault=fault):
                self.faults("2 " + fault + "\n")
                c = self.client()
                self.assertEqual(c.open("t0", 0), b"OK\n")
                r, _ = c.read(16)
                self.assertEqual(r, want)
                if msg:
                    self.assertIn("vexd: rmtd_read: rmtd_reply: " + msg, self.stderr())
                if want == b"ER5\n":
                    self.assertTrue(c.at_eof(5), "the session ends")
                c.drop()

    def test_short_write_acknowledgement_is_reported(self):
        self.faults("2 ack 4\n")
        c = self.client()
        self.assertEqual(c.open("w0", 1), b"OK\n")
        self.assertEqual(c.write(b"0123456789"), b"OK4\n")
        self.assertEqual(c.close(), b"OK\n")

    def test_rcmd_refused_fails_the_open(self):
        msg = self.refuse_remote_shell()
        c = self.client()
        self.assertEqual(c.open("t0"), b"ER5\n")
        self.assertTrue(c.at_eof())
        self.assertIn(msg, self.stderr())
        self.assertTrue(wait_until(lambda: not self.transient_pids()), self.root_procs())

    def test_remote_shell_call_names_daemon_and_the_rmt_path(self):
        c = self.client()
        self.assertEqual(c.open("t0"), b"OK\n")
        self.assertEqual(c.close(), b"OK\n")
        self.assertEqual(self.remote_shell_calls(), ["daemon 127.0.0.1 %s/rmt" % self.rmtdir])

    def test_no_process_left_after_close_lost_client_or_lost_link(self):
        ends = (("close", None), ("lost client", None), ("lost link", "2 drop\n"))
        for how, fault in ends:
            with self.subTest(how=how):
                self.faults(fault or "")
                c = self.client()
                self.assertEqual(c.open("t0", 0), b"OK\n")
                if how == "close":
                    self.assertEqual(c.close(), b"OK\n")
                elif how == "lost client":
                    c.drop()
                else:
                    self.assertEqual(c.req("RD10\n"), b"ER134\n")
                self.assertTrue(wait_until(lambda: not self.transient_pids(), 5),
                                self.root_procs())


class NumbersWrittenAnew(VexdCase):
    """Text after a number in a request never reaches the remote: the
    command sent is composed from the number the daemon read and acted on."""

    def setUp(self):
        super().setUp()
        self.img = self.image("t0.img", [pattern(300)])
        self.unit("t0", self.img)
        self.other = self.image("other.img", [b"secret"])
        self.start_vexd()

    def test_trailing_text_after_each_number(self):
        # What a client would smuggle: further RMT commands on another image.
        smuggled = ("O%s\n0\nR6\n" % self.other).encode()
        payload = smuggled.ljust(50, b"#")
        c = self.client()
        self.assertEqual(c.req("OPt0\n2\n"), b"OK\n")
        cases = (
            ("write count", "WR50x\n", payload, b"OK50\n", "W50\n"),
            ("write count, sign and blanks", "WR +50 C\n", payload, b"OK50\n", "W50\n"),
            ("tape operation and count", "IO%d\n7x\n1 C/x\n" % IOCTL, b"",
             b"OK0\n", "I7\n1\n"),
            ("read count", "RD6x\nO/etc\n", b"", b"OK0\n", "R6\n"),
        )
        for name, text, data, reply, sent in cases:
            with self.subTest(name):
                before = len(self.commands())
                self.assertEqual(c.req(text, data), reply)
                logged = esc(sent) + (" +data %d" % len(data) if data else "")
                self.assertEqual(self.commands()[before:], [logged])
        self.assertEqual(c.close(), b"OK\n")
        self.assertTrue(self.wait_log())
        self.assertEqual(self.commands()[0], esc("O%s\n2\n" % self.img))
        self.assertEqual(self.commands()[-1], esc("C%s\n" % self.img))
        # The smuggled text is data on the tape, and the other image untouched.
        self.assertEqual(read_image(self.img), [payload + payload])
        self.assertEqual(read_image(self.other), [b"secret", b""])


class SessionRights(VexdCase):
    """A session gives up root once its remote link is up."""

    def status(self, pid):
        with open("/proc/%d/status" % pid) as f:
            return dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)

    def test_session_runs_as_daemon_without_capabilities(self):
        try:
            daemon = pwd.getpwnam("daemon")
        except KeyError:
            self.skipTest("this host has no user daemon")
        img = self.image("t0.img", [pattern(100)])
        self.unit("t0", img)
        self.start_vexd(debug=None)
        [listener] = self.listener_pids()
        c = self.client()
        self.assertEqual(c.open("t0", 0), b"OK\n")
        sessions = self.sessions()
        self.assertEqual(len(sessions), 1)
        st = self.status(sessions[0])
        ids = (daemon.pw_uid,) * 4
        self.assertEqual(tuple(int(x) for x in st["Uid"].split()), ids)
        self.assertEqual(tuple(int(x) for x in st["Gid"].split()), (daemon.pw_gid,) * 4)
        self.assertEqual(st["Groups"].strip(), "")
        for field in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            self.assertEqual(int(st[field], 16), 0, field)
        self.assertEqual(st["NoNewPrivs"].strip(), "1")
        # It still serves its client, and the listener keeps root for the next one.
        self.assertEqual(c.read(100), (b"OK100\n", pattern(100)))
        self.assertEqual(c.close(), b"OK\n")
        self.assertEqual(self.status(listener)["Uid"].split()[0], "0")
        c = self.client()
        self.assertEqual(c.open("t0", 0), b"OK\n")
        self.assertEqual(c.close(), b"OK\n")


    def test_another_starter_keeps_its_ids_and_drops_capabilities(self):
        # A user that the capability tables allow to start vexd, holding the
        # reserved-port capability that the remote shell call needs.
        cap = "etc/tcb/cap"
        self.write(cap + "/events", "OP_ET_CMD_VEXD  1 sys cmd vexd\n")
        self.write(cap + "/cap_alias_defs", "vexd   net_bind_service\n")
        self.write("tables.txt", "table sys 1\n1 net_bind_service\n")
        r = self.run_prog([prog("mkevtab"), "-o", self.path(cap), self.path("tables.txt")])
        self.assertEqual(r.returncode, 0, r.stderr)
        os.chown(self.path("etc/log"), 65534, 65534)
        img = self.image("t0.img", [pattern(100)])
        self.unit("t0", img)
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
               "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service", "--",
               prog("vexd"), "-d", "1"]
        with open(self.vexd_out, "ab") as out, open(self.vexd_err, "ab") as err:
            p = self.spawn(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        self.assertEqual(p.wait(timeout=10), 0, self.stderr())
        st = os.lstat(self.sock)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (65534, 65534, 0o660))
        [listener] = self.listener_pids()
        self.track_pid(listener)
        c = self.client()
        self.assertEqual(c.open("t0", 0), b"OK\n")
        sessions = self.sessions()
        self.assertEqual(len(sessions), 1)
        status = self.status(sessions[0])
        self.assertEqual(status["Uid"].split(), ["65534"] * 4)
        for field in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
            self.assertEqual(int(status[field], 16), 0, field)
        self.assertNotEqual(int(self.status(listener)["CapEff"], 16), 0,
                            "the listener keeps what the next session needs")
        self.assertEqual(c.read(100), (b"OK100\n", pattern(100)))
        self.assertEqual(c.close(), b"OK\n")


class ProgramLink(VexdCase):
    """What only the program transport does: the program's command line and
    the user it runs as."""

    transport = "program"

    def test_program_named_ssh_runs_as_daemon_in_batch_mode(self):
        if not is_root():
            self.skipTest("giving up root for daemon needs root")
        self.unit("t0", self.image("t0.img", [pattern(10)]))
        bindir = self.path("bin")
        os.makedirs(bindir)
        os.symlink(self.rshprog, os.path.join(bindir, "ssh"))
        ssh = os.path.join(bindir, "ssh")
        for program, opts in ((self.rshprog, ""), (ssh, "-o BatchMode=yes ")):
            with self.subTest(program=program):
                if os.path.exists(self.prog_log):
                    os.unlink(self.prog_log)
                self.stop_vexd()
                self.start_vexd("-r", program)  # the last -r is the one that counts
                c = self.client()
                self.assertEqual(c.open("t0", 0), b"OK\n")
                self.assertEqual(c.close(), b"OK\n")
                with open(self.prog_log) as f:
                    first = f.read().splitlines()[0]
                self.assertEqual(first, "uid=1 args=%s-l daemon 127.0.0.1 %s/rmt"
                                 % (opts, self.rmtdir))


class FixedRecords(VexdCase):
    """A unit with fixed 1024-byte records and the cache not allowed."""

    def setUp(self):
        super().setUp()
        self.img = self.image("f.img", [pattern(1000)])
        self.unit("f0", self.img, recsize=1024, optimize="N")
        self.start_vexd()

    def test_counts_must_be_whole_records(self):
        c = self.client()
        self.assertEqual(c.open("f0", 2), b"OK\n")
        self.assertEqual(c.read(1000), (b"ER22\n", b""))
        self.assertEqual(c.write(pattern(1000)), b"ER22\n")
        # The remote answers 1000 bytes for a whole record: not a record.
        self.assertEqual(c.read(1024), (b"ER512\n", b""))
        self.assertEqual(c.ioctl(7, 1), b"OK0\n", "stream still in step")
        self.assertEqual(self.commands()[1:], [esc("R1024\n"), esc("I7\n1\n")])


class ErrorMaps(VexdCase):
    """Remote error numbers as the client sees them."""

    def setUp(self):
        super().setUp()
        self.img = self.image("t0.img", [pattern(4096)])
        self.unit("t0", self.img)
        self.unit("T0", self.img, vendor="TVEND")

    def check_errors(self, unit, table):
        self.faults("".join("%d error %d\n" % (i + 2, e) for i, (e, _) in enumerate(table)))
        c = self.client()
        self.assertEqual(c.open(unit, 0), b"OK\n")
        for remote, local in table:
            with self.subTest(remote=remote):
                self.assertEqual(c.read(16), (local, b""))

    def test_translated_through_the_map(self):
        self.start_vexd()
        self.check_errors("t0", [(V_EIO, b"ER5\n"), (102, b"ER2\n"), (125, b"ER77\n"),
                                 (150, b"ER5\n"), (151, b"ER5\n"), (153, b"ER5\n"),
                                 (152, b"ER512\n"), (5, b"ER512\n")])

    def test_vendor_names_are_case_sensitive(self):
        self.start_vexd()
        self.check_errors("T0", [(V_EIO, b"ER512\n")])

    def test_without_the_map_numbers_pass_but_out_of_range(self):
        os.unlink(self.path("etc/vexerrtab"))
        self.start_vexd()
        self.check_errors("t0", [(V_EIO, b"ER105\n"), (0, b"ER5\n"), (600, b"ER5\n"),
                                 (-3, b"ER5\n"), (512, b"ER512\n"), (511, b"ER511\n")])
        self.assertIn("vexd: load_errno_maps: can't open /etc/vexerrtab\n",
                      self.stderr())

    def test_bad_map_heading_leaves_numbers_untranslated(self):
        self.write("etc/vexerrtab", "zu tvend three\n")
        self.start_vexd()
        self.check_errors("t0", [(V_EIO, b"ER105\n")])
        self.assertIn("vexd: load_errno_maps: bad file format\n", self.stderr())

    def test_refused_close_is_a_bare_er(self):
        self.start_vexd()
        self.faults("2 error 105\n")
        c = self.client()
        self.assertEqual(c.open("t0", 0), b"OK\n")
        self.assertEqual(c.close(), b"ER\n")
        self.assertEqual(c.close(), b"OK\n", "the device stays open after a refused close")
        self.assertTrue(c.at_eof())


if __name__ == "__main__":
    unittest.main()
