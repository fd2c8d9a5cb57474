# SPDX-License-Identifier: BSD-2-Clause
"""vexd under a service manager and for the system log: -F keeps it in the
foreground and sends readiness to NOTIFY_SOCKET once it listens; without -d
its console notices and a record of each open and close also reach the
host's log socket "/dev/log" of the system root (facility daemon, tag vexd).
"""
import os
import re
import socket
import subprocess

from orvixtest import prog, wait_until
from vexfix import VexdCase, over_both, pattern

DAEMON = 3  # the log facility
ERR, NOTICE, INFO = 3, 5, 6
STAMP = r"[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d"


def datagram_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    s.settimeout(10)
    return s


@over_both
class Service(VexdCase):

    def setUp(self):
        super().setUp()
        self.img = self.image("t0.img", [pattern(300)])
        self.unit("t0", self.img)

    def foreground(self, *args, env=None):
        """Starts vexd -F; returns the process, which is the listener."""
        cmd = [prog("vexd"), "-F"] + list(args)
        env = dict(env or self.env)
        if self.transport == "program":
            cmd[1:1] = ["-r", self.rshprog]
            self.write_program_settings()
        out = open(self.vexd_out, "ab")
        err = open(self.vexd_err, "ab")
        p = self.spawn(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
        out.close()
        err.close()
        return p

    def log_lines(self, log, n):
        """The next n datagrams of the log socket, as text."""
        return [log.recv(2048).decode(errors="replace") for _ in range(n)]

    def test_foreground_sends_readiness_once_it_listens(self):
        notify = datagram_socket(self.path("notify"))
        p = self.foreground(env=dict(self.env, NOTIFY_SOCKET=self.path("notify")))
        state = notify.recv(256)
        self.assertTrue(self.connectable(), "ready before it listens")
        self.assertEqual(state, b"READY=1\nMAINPID=%d" % p.pid)
        self.assertIsNone(p.poll(), "the started process stays")
        self.assertEqual(self.listener_pids(), [p.pid])
        # Notices go to its standard error; a session serves as usual.
        c = self.client()
        self.assertEqual(c.req("XX\n"), b"ER512\n")
        self.assertTrue(self.wait_stderr("vexd: get_ctrl: invalid cmd code from vex\n"))
        c = self.client()
        self.assertEqual(c.open("t0"), b"OK\n")
        self.assertEqual(c.read(1024), (b"OK300\n", pattern(300)))
        self.assertEqual(c.close(), b"OK\n")
        self.assertIsNone(p.poll())

    def test_foreground_without_a_service_manager_just_listens(self):
        p = self.foreground()
        self.assertTrue(wait_until(self.connectable, 10), self.stderr())
        self.assertIsNone(p.poll())
        self.assertEqual(self.stderr(), "")

    def test_notices_and_records_reach_the_log_socket(self):
        for how in ("daemon", "foreground"):
            with self.subTest(how=how):
                self.assertTrue(self.stop_vexd())
                path = self.path("dev/log")
                if os.path.exists(path):
                    os.unlink(path)
                log = datagram_socket(path)
                if how == "daemon":
                    self.start_vexd(debug=None)
                else:
                    self.foreground()
                    self.assertTrue(wait_until(self.connectable, 10), self.stderr())
                c = self.client()
                self.assertEqual(c.req("XX\n"), b"ER512\n")
                (line,) = self.log_lines(log, 1)
                self.assertRegex(line, r"^<%d>%s vexd\[\d+\]: get_ctrl: invalid cmd code from "
                                 r"vex$" % (DAEMON * 8 + ERR, STAMP))
                c = self.client()
                self.assertEqual(c.open("t0"), b"OK\n")
                self.assertEqual(c.read(1024), (b"OK300\n", pattern(300)))
                self.assertEqual(c.close(), b"OK\n")
                opened, closed = self.log_lines(log, 2)
                me = os.getpid()
                self.assertRegex(opened, r"^<%d>%s vexd\[\d+\]: open: unit t0 host 127\.0\.0\.1 "
                                 r"uid 0 pid %d mode 0$" % (DAEMON * 8 + INFO, STAMP, me))
                self.assertRegex(closed, r"^<%d>%s vexd\[\d+\]: close: unit t0 host 127\.0\.0\.1 "
                                 r"uid 0 pid %d, closed: 300 bytes read, 0 bytes written$" % (
                                     DAEMON * 8 + INFO, STAMP, me))
                # A session that loses its remote says so on the console and
                # in the log, with the record of its end.
                self.faults("2 drop\n")
                self.addCleanup(self.faults, "")
                c = self.client()
                self.assertEqual(c.open("t0"), b"OK\n")
                self.assertEqual(c.read(1024), (b"ER134\n", b""))
                opened, notice, ended = self.log_lines(log, 3)
                self.assertRegex(opened, r"open: unit t0 ")
                self.assertRegex(notice, r"^<%d>%s vexd\[\d+\]: NOTICE: connection w/ RMT was "
                                 r"broken$" % (DAEMON * 8 + NOTICE, STAMP))
                self.assertRegex(ended, r"close: unit t0 .*, link lost: 0 bytes read")
                self.faults("")
                log.close()

    def test_debugging_keeps_the_log_quiet(self):
        log = datagram_socket(self.path("dev/log"))
        log.settimeout(0.5)
        self.start_vexd(debug=1)
        c = self.client()
        self.assertEqual(c.req("XX\n"), b"ER512\n")
        self.assertTrue(self.wait_stderr("invalid cmd code from vex"))
        with self.assertRaises(socket.timeout):
            log.recv(2048)
