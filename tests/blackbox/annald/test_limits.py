# SPDX-License-Identifier: BSD-2-Clause
"""annald under floods: the rate limit of -L holds a flooding sender back and
no other, and datagrams the kernel dropped are reported."""
import os
import re
import signal
import socket
import subprocess
import sys
import unittest

import orvixtest
from annaldfix import AnnaldCase

# One process sending COUNT datagrams with TAG to the local socket PATH, then
# printing its process id.
SENDER = r"""
import os, socket, sys
path, tag, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
for i in range(count):
    s.sendto(f"<13>Jan  2 03:04:05 {tag}: message {i}".encode(), path)
print(os.getpid())
"""


class RateLimit(AnnaldCase):
    def local_sender(self, tag, count):
        r = subprocess.run([sys.executable, "-c", SENDER, self.d.sock, tag, str(count)],
                           capture_output=True, text=True, timeout=30, check=True)
        return int(r.stdout)

    def test_a_flooding_sender_beside_a_quiet_one(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        d.start("-m0", "-L", "5/2")
        flooder = self.local_sender("flood", 200)
        quiet = self.local_sender("quiet", 3)
        d.kern("".join(f"<6>kernel line {i}\n" for i in range(20)))
        for i in range(20):
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.sendto(f"<13>Jan  2 03:04:05 far: datagram {i}".encode(), ("127.0.0.1", d.port))
            udp.close()
        d.wait_text("log/all", "quiet:<1.5> message 2")
        d.wait_text("log/all", "kernel line 19")
        report = f"annald:<5.3> 195 messages from process {flooder} dropped by the rate limit"
        d.wait_text("log/all", report, timeout=6)
        d.wait_text("log/all", re.compile(r"annald:<5\.3> 15 messages from \S+ dropped by the "
                                          r"rate limit"), timeout=6)
        t = d.text("log/all")
        self.assertEqual(len(re.findall(r"flood:<1\.5> message \d+", t)), 5)
        self.assertEqual(len(re.findall(r"quiet:<1\.5> message \d+", t)), 3)
        self.assertEqual(len(re.findall(r"far:<1\.5> datagram \d+", t)), 5)
        self.assertEqual(len(re.findall(r"kernel line \d+", t)), 20)
        self.assertNotIn(f"process {quiet} dropped", t)
        self.assertEqual(t.count("dropped by the rate limit"), 2)
        # A new period gives a new burst.
        self.local_sender("again", 1)
        d.wait_text("log/all", "again:<1.5> message 0")

    def test_a_flooding_stream_peer_is_limited_by_its_address(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        port = orvixtest.free_port(socket.SOCK_STREAM)
        d.start("-m0", "-L", "5/2", "-l", f"tcp:127.0.0.1:{port}")
        tcp = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(tcp.close)
        tcp.sendall(b"".join(f"<13>Jan  2 03:04:05 tcp: frame {i}\n".encode() for i in range(20)))
        d.wait_text("log/all", "tcp:<1.5> frame 4")
        d.wait_text("log/all", re.compile(r"annald:<5\.3> 15 messages from \S+ dropped by the "
                                          r"rate limit"), timeout=6)
        self.assertEqual(len(re.findall(r"tcp:<1\.5> frame \d+", d.text("log/all"))), 5)

    def test_bad_values_are_usage_errors(self):
        for value in ("5", "0/5", "5/0", "x/y", "5/5s"):
            with self.subTest(value=value):
                r = subprocess.run([orvixtest.prog("annald"), "-d", "-L", value], env=self.d.env,
                                   capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 1)
                self.assertIn("usage: annald", r.stderr)


class KernelDrops(AnnaldCase):
    def test_datagrams_the_kernel_dropped_are_reported(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        d.start("-m1", "-l", f"udp:127.0.0.1:{d.port}")
        d.send("<13>Jan  2 03:04:05 sync: started")
        d.wait_text("log/all", "sync:<1.5> started")
        # Stopped, the daemon reads nothing: the socket's buffer fills and the
        # kernel drops the rest.
        os.kill(d.pid, signal.SIGSTOP)
        try:
            tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(tx.close)
            sent = 30000
            pad = "x" * 900
            for i in range(sent):
                tx.sendto(f"<13>Jan  2 03:04:05 flood: {i} {pad}".encode(), ("127.0.0.1", d.port))
        finally:
            os.kill(d.pid, signal.SIGCONT)
        tx.sendto(b"<13>Jan  2 03:04:05 after: the flood", ("127.0.0.1", d.port))
        d.wait_text("log/all", "after:<1.5> the flood", timeout=30)
        pat = re.compile(r"annald:<5\.3> (\d+) datagrams dropped by the kernel on udp "
                         + re.escape(f"127.0.0.1:{d.port}"))
        d.wait_text("log/all", pat, timeout=5)
        t = d.text("log/all")
        dropped = int(pat.search(t).group(1))
        logged = len(re.findall(r"flood:<1\.5> \d+ x", t))
        self.assertGreater(dropped, 0)
        self.assertEqual(logged + dropped, sent)
        self.assertEqual(len(pat.findall(t)), 1)


if __name__ == "__main__":
    unittest.main()
