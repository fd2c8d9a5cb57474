# SPDX-License-Identifier: BSD-2-Clause
"""annald under a service manager: a local socket passed at start
(systemd-socket-activate --datagram) and the readiness notice on NOTIFY_SOCKET."""
import os
import shutil
import signal
import socket
import subprocess
import unittest

import orvixtest
from annaldfix import AnnaldCase, line
from test_options import alive


@unittest.skipUnless(shutil.which("systemd-socket-activate"), "systemd-socket-activate missing")
class SocketActivation(AnnaldCase):
    def activate(self, *args, notify=None):
        """Runs annald under systemd-socket-activate on dev/syslog; returns the activator."""
        d = self.d
        argv = ["systemd-socket-activate", "--datagram", "-l", d.sock,
                "-E", f"ORVIX_ROOT={d.dir}", "-E", "TZ=UTC"]
        if notify:
            argv += ["-E", f"NOTIFY_SOCKET={notify}"]
        argv += [orvixtest.prog("annald")] + list(args)
        outf = open(d.out, "ab")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=outf,
                             stderr=subprocess.STDOUT, process_group=0)
        outf.close()
        self.procs.append(p)
        self.assertTrue(orvixtest.wait_until(lambda: os.path.exists(d.sock), 10),
                        "the activator made no socket")
        return p

    def daemon_pid(self):
        pid = orvixtest.wait_until(self.d._pidfile_pid, 10)
        self.assertTrue(pid, "annald wrote no process-id file")
        self.track_pid(pid)
        return pid

    def test_passed_socket_is_read_and_left_in_place(self):
        for args in ((), ("-d",)):
            with self.subTest(args=args):
                d = self.logroot("d" if args else "detached")
                self.d = d
                d.conf("*.debug\t{root}/log/all\n")
                self.activate(*args)
                # The first datagram starts the daemon; it waits in the passed socket.
                d.send("<13>tok-A1 first")
                d.wait_text("log/all", "tok-A1")
                pid = self.daemon_pid()
                d.send("<13>tok-A2 second")
                d.wait_text("log/all", "tok-A2")
                os.kill(pid, signal.SIGTERM)
                d.wait_text("log/all", "going down on signal 15")
                self.assertTrue(orvixtest.wait_until(lambda: not alive(pid), 10))
                self.assertTrue(os.path.exists(d.sock), "the passed socket's path was removed")
                t = d.text("log/all")
                self.assertEqual(len(line("<1.5>tok-A1 first").findall(t)), 1)
                if args:
                    self.assertIn("local socket passed as descriptor 3", d.debug_out())

    def test_readiness_is_notified_with_the_daemons_pid(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        notify = d.path("notify")
        rx = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(rx.close)
        rx.bind(notify)
        rx.settimeout(10)
        self.activate(notify=notify)
        d.send("<13>tok-N1")
        msg = rx.recv(4096).decode()
        pid = self.daemon_pid()
        self.assertEqual(msg, f"READY=1\nMAINPID={pid}\n")
        # Ready means the socket is in use: what was sent waits for the loop.
        d.wait_text("log/all", "tok-N1")
        self.assertRegex(d.text("log/all"), line("annald:<5.6> restart"))


class Notify(AnnaldCase):
    def test_abstract_notify_socket_without_activation(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        name = f"annald-test-notify-{os.getpid()}"
        rx = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(rx.close)
        rx.bind("\0" + name)
        rx.settimeout(10)
        d.env["NOTIFY_SOCKET"] = "@" + name
        d.start(debug=False)
        self.assertEqual(rx.recv(4096).decode(), f"READY=1\nMAINPID={d.pid}\n")
        # Without a passed socket the daemon makes and removes its own.
        self.assertTrue(os.path.exists(d.sock))
        os.kill(d.pid, signal.SIGTERM)
        self.assertTrue(orvixtest.wait_until(lambda: not os.path.exists(d.sock), 10))


if __name__ == "__main__":
    unittest.main()
