# SPDX-License-Identifier: BSD-2-Clause
"""annald names senders without ever waiting on the name service.

Each case runs the daemon in a mount and network namespace of its own: its
own hosts file, resolver configuration and name service switch are bound
over the host's inside that mount namespace only, and the only name server
it is given is a stand-in on a loopback address of that namespace that
reads questions and never answers.  Senders are other loopback addresses
of the same namespace.  Needs root; skipped otherwise.
"""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import orvixtest
from annaldfix import AnnaldCase, MYHOST

# Runs inside the namespaces: binds the files, brings the loopback link up,
# starts the silent name server and becomes the daemon.
SETUP = r"""
set -e
mount --bind "$ROOT/ns/hosts" /etc/hosts
mount --bind "$ROOT/ns/resolv.conf" /etc/resolv.conf
mount --bind "$ROOT/ns/nsswitch.conf" /etc/nsswitch.conf
ip link set lo up
python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.53", 53))
open(sys.argv[1], "w").write(str(os.getpid()))
while True:
    s.recv(4096)
' "$ROOT/ns/silent.pid" &
while [ ! -s "$ROOT/ns/silent.pid" ]; do sleep 0.05; done
exec "$@"
"""

# Sends the datagrams of argv (source address, then text, pairs) from inside
# the daemon's network namespace, one per source address and text.
SEND = r"""
import socket, sys
port = int(sys.argv[1])
args = sys.argv[2:]
for src, text in zip(args[::2], args[1::2]):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    s.sendto(text.encode("latin-1"), ("127.0.0.1", port))
    s.close()
"""


class Names(AnnaldCase):
    def setUp(self):
        if not orvixtest.is_root():
            self.skipTest("needs root for mount and network namespaces")
        super().setUp()
        d = self.d
        os.makedirs(d.path("ns"))
        d.write("ns/hosts", "127.0.0.1\tlocalhost\n"
                            "127.0.0.21\tnamed-host\n"
                            "127.0.0.22\tevil\x1b]0;owned\x07name\n")
        d.write("ns/resolv.conf", "nameserver 127.0.0.53\noptions timeout:30 attempts:1\n")
        d.write("ns/nsswitch.conf", "hosts: files dns\n")
        d.conf("*.debug\t{root}/log/all\n")
        d.env["ROOT"] = d.dir
        self.addCleanup(self._stop_silent)
        d.start("-m0", wrap=["unshare", "--mount", "--net", "--propagation", "private",
                             "sh", "-c", SETUP, "sh"])

    def _stop_silent(self):
        try:
            with open(self.d.path("ns/silent.pid")) as f:
                os.kill(int(f.read()), signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def send_from(self, *pairs):
        args = [str(self.d.port)] + [x for p in pairs for x in p]
        subprocess.run(["nsenter", "-t", str(self.d.pid), "-n", sys.executable, "-c", SEND] + args,
                       check=True, timeout=10)

    def test_a_silent_name_server_holds_back_nothing_local(self):
        # Unknown senders keep arriving; each look-up waits on a server that never answers.
        start = time.monotonic()
        for i in range(5):
            self.send_from((f"127.0.0.{100 + i}", f"<13>Jan  2 03:04:05 far: unknown {i}"))
            self.d.send(f"<13>Jan  2 03:04:06 near: local {i}")
            self.d.wait_text("log/all", f"near:<1.5> local {i}", timeout=1.0)
        # Every unknown sender's message is logged under its number within about a second.
        for i in range(5):
            self.d.wait_text("log/all", re.compile(
                rf"(?m)^Jan  2 03:04:05 127\.0\.0\.{100 + i} far:<1\.5> unknown {i}$"), timeout=2.0)
        self.assertLess(time.monotonic() - start, 8.0)
        t = self.d.text("log/all")
        for i in range(5):
            self.assertRegex(t, rf"(?m)^Jan  2 03:04:06 {re.escape(MYHOST)} near:<1\.5> local {i}$")

    def test_a_name_with_escape_bytes_is_never_written(self):
        self.send_from(("127.0.0.21", "<13>Jan  2 03:04:05 a: from the named host"),
                       ("127.0.0.22", "<13>Jan  2 03:04:05 b: from the evil host"))
        self.d.wait_text("log/all", "from the evil host")
        self.d.wait_text("log/all", "from the named host")
        t = self.d.text("log/all")
        self.assertRegex(t, r"(?m)^Jan  2 03:04:05 named-host a:<1\.5> from the named host$")
        self.assertRegex(t, r"(?m)^Jan  2 03:04:05 127\.0\.0\.22 b:<1\.5> from the evil host$")
        self.assertNotIn("\x1b", t)
        self.assertNotIn("owned", t)


if __name__ == "__main__":
    unittest.main()
