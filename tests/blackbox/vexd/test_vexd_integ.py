# SPDX-License-Identifier: BSD-2-Clause
"""vexd against real peers: GNU tar's /usr/sbin/rmt on a tape image file
through the remote-shell stand-in, the real in.rshd under openbsd-inetd in a
network namespace (tests/rsh-lab), the real OpenSSH server in a network
namespace (tests/ssh-lab) reached with vexd -r, and many sessions in a row.
"""
import os
import subprocess
import time
import unittest

from orvixtest import wait_until
from vexfix import VexdCase, pattern

RMT = "/usr/sbin/rmt"
# Error map with the host's numbering as vendor "lnx"; the local column
# gives ENOTTY another number, so a translation shows.
ERRTAB_LNX = """zu lnx v2 v3 v4 v5 v6 v7
2  2  0 0 0 0 0 0
5  5  0 0 0 0 0 0
77 25 0 0 0 0 0 0
"""


class RealRmt(VexdCase):
    """The real RMT server on a plain file, through the stand-in."""

    def setUp(self):
        super().setUp()
        if not os.access(RMT, os.X_OK):
            self.skipTest("%s is not installed (Debian's tar)" % RMT)
        self.write("etc/vexerrtab", ERRTAB_LNX)
        self.img = self.plain_tape("x.img")
        self.unit("r0", self.img, vendor="lnx", rmtdir="/usr/sbin")
        self.unit("rc", self.img, vendor="lnx", rmtdir="/usr/sbin", recsize=1024, optimize="Y")
        self.unit("missing", os.path.join(self.tapes, "none.img"), vendor="lnx",
                  rmtdir="/usr/sbin")
        self.start_vexd()

    def test_write_read_back_and_close(self):
        data = pattern(10000)
        c = self.client()
        self.assertEqual(c.open("r0", 1), b"OK\n")
        self.assertEqual(c.write(data[:4000]), b"OK4000\n")
        self.assertEqual(c.write(data[4000:]), b"OK6000\n")
        self.assertEqual(c.close(), b"OK\n")
        self.assertTrue(c.at_eof())
        with open(self.img, "rb") as f:
            self.assertEqual(f.read(), data)
        c = self.client()
        self.assertEqual(c.open("r0", 0), b"OK\n")
        self.assertEqual(c.read(8192), (b"OK8192\n", data[:8192]))
        self.assertEqual(c.read(8192), (b"OK1808\n", data[8192:]))
        self.assertEqual(c.read(8192), (b"OK0\n", b""))
        self.assertEqual(c.read(8192), (b"ER6\n", b""))
        self.assertEqual(c.close(), b"OK\n")

    def test_remote_errors_translated(self):
        c = self.client()
        self.assertEqual(c.open("missing", 0), b"ER2\n")
        self.assertTrue(c.at_eof())
        c = self.client()
        self.assertEqual(c.open("r0", 1), b"OK\n")
        # A file mark on a plain file: ENOTTY, 25 on this host, 77 locally.
        self.assertEqual(c.ioctl(0, 1), b"ER77\n")
        self.assertEqual(c.close(), b"OK\n")

    def test_only_the_numbers_read_reach_the_server(self):
        # rmt runs through a small wrapper that keeps its debug log, in
        # which the server notes every command line it reads.
        wrapdir = self.path("rmtdebug")
        os.makedirs(wrapdir)
        rmtlog = self.path("rmt.log")
        self.write("rmtdebug/rmt", "#!/bin/sh\nexec %s --debug=10 --debug-file=%s\n"
                   % (RMT, rmtlog), mode=0o755)
        self.unit("dbg", self.img, vendor="lnx", rmtdir=wrapdir)
        evil = self.path("created-by-the-client")
        payload = ("O%s\n65\nW4\nboom" % evil).encode().ljust(60, b"#")
        c = self.client()
        self.assertEqual(c.open("dbg", 2), b"OK\n")
        self.assertEqual(c.req("WR60x\n", payload), b"OK60\n")
        # A tape operation on a plain file: ENOTTY, 77 locally.
        self.assertEqual(c.req("IO268397825\n7y\n1 C\n"), b"ER77\n")
        self.assertEqual(c.req("RD10z\nC\n"), b"OK0\n")
        self.assertEqual(c.close(), b"OK\n")
        self.assertTrue(c.at_eof())
        self.assertTrue(wait_until(lambda: os.path.exists(rmtlog) and
                                   "C%s" % self.img in open(rmtlog).read()))
        with open(rmtlog) as f:
            commands = [line[3:] for line in f.read().splitlines() if line.startswith("C: ")]
        self.assertEqual(commands, ["O" + self.img, "2", "W60", "I7", "1", "R10",
                                    "C" + self.img])
        self.assertFalse(os.path.exists(evil))
        with open(self.img, "rb") as f:
            self.assertEqual(f.read(), payload)

    def test_cached_16_mib_write_and_read_back(self):
        self.vextape_round_trip("rc", 5)


class ManySessions(VexdCase):
    """Sessions in a row must not use up the reserved ports of rcmd."""

    def test_600_sessions_in_a_row(self):
        img = self.image("t.img", [pattern(1024)])
        self.unit("t0", img)
        self.start_vexd()
        self.assertEqual(self.sessions_in_a_row("t0", 600), [], self.stderr()[-2000:])


class RealRemoteShell(VexdCase):
    """in.rshd under openbsd-inetd in a namespace of its own, and /usr/sbin/rmt."""

    needs_rcmd = False

    def setUp(self):
        super().setUp()
        self.lab_env = self.start_lab("rsh-lab", "the remote shell lab",
                                      ("/usr/sbin/in.rshd", "/usr/sbin/inetd", RMT),
                                      settings="RSH", tag="ovx", host_end=1)
        self.write("etc/vexerrtab", ERRTAB_LNX)
        self.img = self.plain_tape("lab.img")
        self.unit("lab0", self.img, vendor="lnx", host=self.lab_env["RSH_NS_ADDR"],
                  rmtdir="/usr/sbin")
        # The host's services database names the real shell port.
        if os.path.exists(self.path("etc/services")):
            os.unlink(self.path("etc/services"))
        self.start_vexd()

    def test_open_write_read_back_close(self):
        self.write_and_read_back("lab0", pattern(3000))


class RealSsh(VexdCase):
    """The real OpenSSH server in a namespace of its own as the tape host,
    /usr/sbin/rmt behind it, reached with vexd -r and the lab's ssh (the
    host's /usr/bin/ssh with the lab's key for daemon and known hosts)."""

    transport = "program"

    def setUp(self):
        super().setUp()
        self.lab_env = self.start_lab("ssh-lab", "the ssh lab",
                                      ("/usr/sbin/sshd", "/usr/bin/ssh", RMT),
                                      settings="SSH", tag="ovs", host_end=5)
        self.lab = self.lab_env["SSH_STATE"]
        self.host = self.lab_env["SSH_NS_ADDR"]
        self.write("etc/vexerrtab", ERRTAB_LNX)
        self.img = self.plain_tape("lab.img")
        self.unit("lab0", self.img, vendor="lnx", host=self.host, rmtdir="/usr/sbin")
        self.unit("labc", self.img, vendor="lnx", host=self.host, rmtdir="/usr/sbin",
                  recsize=1024, optimize="Y")
        self.rsh_program = os.path.join(self.lab, "bin", "ssh")
        self.start_vexd()

    def host_pids(self):
        """Processes of the tape host: the server and its sessions."""
        r = subprocess.run(["ip", "netns", "pids", self.lab_env["SSH_NS"]],
                           capture_output=True, text=True, timeout=10)
        return [int(p) for p in r.stdout.split()]

    def test_uncached_write_read_back_and_close(self):
        self.write_and_read_back("lab0", pattern(3000), end_of_file=True)
        # The file was written by rmt running as daemon on the tape host.
        self.assertEqual(os.stat(self.img).st_uid, 0, "an existing file keeps its owner")

    def test_cached_16_mib_write_and_read_back(self):
        self.vextape_round_trip("labc", 7)

    def test_refused_key_fails_the_open_with_5_at_once(self):
        self.stop_vexd()
        self.rsh_program = os.path.join(self.lab, "refused", "ssh")
        self.start_vexd()
        c = self.client()
        t0 = time.monotonic()
        self.assertEqual(c.open("lab0", 0), b"ER5\n")
        self.assertLess(time.monotonic() - t0, 10)
        self.assertTrue(c.at_eof())
        self.assertIn("vexd: NOTICE: rmtd_open: %s to host %s failed (exit status 255)\n"
                      % (self.rsh_program, self.host), self.stderr())
        # ssh's own reason reaches the trace.
        self.assertIn("Permission denied (publickey)", self.stdout())
        self.assertTrue(wait_until(lambda: not self.transient_pids(), 5), self.root_procs())

    def test_host_going_away_mid_transfer_gives_134(self):
        data = pattern(64 * 1024)
        with open(self.img, "wb") as f:
            f.write(data)
        c = self.client()
        self.assertEqual(c.open("lab0", 0), b"OK\n")
        self.assertEqual(c.read(1024), (b"OK1024\n", data[:1024]))
        for pid in self.host_pids():
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass  # a child that ended with the sshd killed before it
        self.assertEqual(c.read(1024), (b"ER134\n", b""))
        self.assertTrue(c.at_eof())
        self.assertIn("vexd: NOTICE: connection w/ RMT was broken\n", self.stderr())
        self.assertTrue(wait_until(lambda: not self.transient_pids(), 5), self.root_procs())

    def test_200_sessions_in_a_row_leave_no_process_behind(self):
        with open(self.img, "wb") as f:
            f.write(pattern(1024))
        self.assertEqual(self.sessions_in_a_row("lab0", 200, check_end=True), [],
                         self.stderr()[-2000:])
        self.assertTrue(wait_until(lambda: not self.transient_pids(), 10), self.root_procs())
        # On the tape host only the server itself is left.
        self.assertTrue(wait_until(lambda: len(self.host_pids()) == 1, 10), self.host_pids())


if __name__ == "__main__":
    unittest.main()
