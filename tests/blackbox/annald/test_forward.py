# SPDX-License-Identifier: BSD-2-Clause
"""annald forwarding to another host's annald over UDP.

Every daemon binds the same syslog port, so the two daemons live in network
namespaces of their own, joined by a veth pair: the forwarder at 10.213.90.2,
the receiver at 10.213.90.1.  Each run names its namespaces and links after
its process id and a random tag, so parallel runs never meet, and removes
them even when the test fails; pairs left by a run that was killed outright
are removed by the next run.  Needs root; skipped otherwise.
"""
import os
import re
import secrets
import subprocess
import unittest

import orvixtest
from annaldfix import AnnaldCase, CTIME_RE, MYHOST, line

NEAR, FAR = "10.213.90.1", "10.213.90.2"
CTIME = CTIME_RE.encode()


# Names of this test's namespaces and links: "ox", n or f, the creating
# process id, "x", a random tag (at most 15 characters, the link name limit).
NAME_RE = re.compile(r"^ox[nf](\d+)x[0-9a-f]+$")


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True, timeout=10)


def drop_stale_namespaces():
    """Removes namespaces a killed run of this test left behind (its process is gone)."""
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=10)
    for entry in r.stdout.split("\n"):
        name = entry.split(" ", 1)[0]
        m = NAME_RE.match(name)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10)


class Forward(AnnaldCase):
    def setUp(self):
        if not orvixtest.is_root():
            self.skipTest("needs root for network namespaces")
        super().setUp()
        drop_stale_namespaces()
        tag = f"{os.getpid()}x{secrets.token_hex(2)}"
        self.ns_near, self.ns_far = f"oxn{tag}", f"oxf{tag}"
        self.veth = f"oxn{tag}"
        self.addCleanup(self._drop_namespaces)
        ip("netns", "add", self.ns_near)
        ip("netns", "add", self.ns_far)
        ip("link", "add", self.veth, "type", "veth", "peer", "name", self.ns_far)
        ip("link", "set", self.veth, "netns", self.ns_near)
        ip("link", "set", self.ns_far, "netns", self.ns_far)
        for ns, dev, addr in ((self.ns_near, self.veth, NEAR), (self.ns_far, self.ns_far, FAR)):
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "addr", "add", addr + "/30", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")

        port = orvixtest.free_port()
        self.near = self.logroot("near", port=port)
        self.far = self.logroot("far", port=port)
        self.tty = self.near.pty("pts51")
        self.near.users(("ops", "pts51"))
        self.near.conf("*.debug\t{root}/log/all\nlocal3.debug\t*\n")
        self.far.conf(f"*.debug\t@{NEAR}\n*.debug\t{{root}}/log/all\n")
        self.near.start(netns=self.ns_near)
        self.far.start(netns=self.ns_far)

    def _drop_namespaces(self):
        for r in self.roots:
            if r.proc and r.proc.poll() is None:
                r.proc.kill()
                r.proc.wait(timeout=5)
        for ns in (self.ns_near, self.ns_far):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=10)
        # A pair that was made but never moved into the namespaces.
        subprocess.run(["ip", "link", "del", self.veth], capture_output=True, timeout=10)
        left = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True,
                              timeout=10).stdout
        for ns in (self.ns_near, self.ns_far):
            self.assertNotIn(ns, left.split(), "network namespace left behind")

    def test_forwarded_line_carries_priority_and_stamp_but_no_code(self):
        self.far.send("<13>Jul  8 09:10:11 tok-F1: hello")
        self.near.wait_text("log/all", "tok-F1")
        self.assertRegex(self.near.text("log/all"),
                         line("tok-F1:<1.5> hello", host=FAR, stamp="Jul  8 09:10:11"))
        # The forwarder sends before it writes its own file.
        self.far.wait_text("log/all", "tok-F1")
        self.assertRegex(self.far.text("log/all"),
                         line("tok-F1:<1.5> hello", host=MYHOST, stamp="Jul  8 09:10:11"))

    def test_forwarded_datagram_is_cut_to_1024_bytes(self):
        # No stamp of its own: the forwarder adds one, which makes 1040 bytes.
        raw = "<13>tok-F2 ".ljust(1024, "x")
        self.far.send(raw)
        self.near.wait_text("log/all", "tok-F2")
        body = raw[4:][:1024 - 4 - 16]
        self.assertRegex(self.near.text("log/all"), line("<1.5>" + body, host=FAR))

    def test_wall_from_another_host_names_it_in_the_banner(self):
        self.far.send("<157>Jul  8 09:10:11 tok-F3: remote wall")
        pat = re.compile(rb"\A\r\n\aMessage from annald@" + re.escape(FAR.encode()) +
                         rb" at " + CTIME + rb" \.\.\.\r\n" + re.escape(FAR.encode()) +
                         rb" tok-F3:<19\.5> remote wall\r\n\Z")
        self.assertRegex(self.tty.read(b"remote wall\r\n"), pat)

    def test_two_hosts_forwarding_to_each_other_do_not_bounce(self):
        self.near.conf(f"*.debug\t{{root}}/log/all\n*.debug\t@{FAR}\n")
        self.near.hup()
        self.far.send("<13>tok-F4 from far")
        self.near.send("<13>tok-F5 from near")
        for r in (self.near, self.far):
            r.wait_text("log/all", "tok-F4")
            r.wait_text("log/all", "tok-F5")
        # Long enough for a bounce to have come round many times.
        orvixtest.wait_until(lambda: False, 1.0)
        for r in (self.near, self.far):
            with self.subTest(root=os.path.basename(r.dir)):
                t = r.text("log/all")
                self.assertEqual((t.count("tok-F4"), t.count("tok-F5")), (1, 1))


if __name__ == "__main__":
    unittest.main()
