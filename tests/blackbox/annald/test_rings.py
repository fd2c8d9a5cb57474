# SPDX-License-Identifier: BSD-2-Clause
"""annald between hosts of their own: IPv6 input and forwarding between two
network namespaces, and a ring of three that forwards in a circle.

Each run names its namespaces and links after its process id and a random
tag, and takes its addresses from the process id as well, so runs side by
side never meet; everything is removed when the case ends.  Needs root;
skipped otherwise.
"""
import ipaddress
import os
import secrets
import subprocess
import unittest

import orvixtest
from annaldfix import AnnaldCase


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True, timeout=10)


class Namespaces(AnnaldCase):
    def setUp(self):
        if not orvixtest.is_root():
            self.skipTest("needs root for network namespaces")
        super().setUp()
        self.tag = f"{os.getpid() % 100000}{secrets.token_hex(1)}"
        self.netns = []
        self.links = []
        self.addCleanup(self._drop)
        # 10.220.X.Y/30 and fd19:X::/64 per link, X from this process.
        self.net = 1 + os.getpid() % 250

    def _drop(self):
        for r in self.roots:
            if r.proc and r.proc.poll() is None:
                r.proc.kill()
                r.proc.wait(timeout=5)
        for ns in self.netns:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=10)
        for link in self.links:
            subprocess.run(["ip", "link", "del", link], capture_output=True, timeout=10)

    def host(self, name):
        ns = f"ox{name}{self.tag}"
        ip("netns", "add", ns)
        self.netns.append(ns)
        ip("-n", ns, "link", "set", "lo", "up")
        return ns

    def link(self, n, a, b):
        """Joins namespaces a and b; link n gets 10.220.NET.(4n+1/2) and fd19:NET:n::1/2."""
        ea, eb = f"ox{n}a{self.tag}", f"ox{n}b{self.tag}"
        ip("link", "add", ea, "type", "veth", "peer", "name", eb)
        self.links.append(ea)
        ip("link", "set", ea, "netns", a)
        ip("link", "set", eb, "netns", b)
        addrs = []
        for ns, dev, k in ((a, ea, 1), (b, eb, 2)):
            v4 = f"10.220.{self.net}.{4 * n + k}"
            v6 = f"fd19:{self.net:x}:{n}::{k}"
            ip("-n", ns, "addr", "add", v4 + "/30", "dev", dev)
            ip("-n", ns, "addr", "add", v6 + "/64", "dev", dev, "nodad")
            ip("-n", ns, "link", "set", dev, "up")
            addrs.append((v4, v6))
        return addrs

    def test_ipv6_input_and_forwarding(self):
        near, far = self.host("n"), self.host("f")
        (near4, near6), (far4, far6) = self.link(0, near, far)
        port = orvixtest.free_port()
        rn = self.logroot("near", port=port)
        rf = self.logroot("far", port=port)
        rn.conf("*.debug\t{root}/log/all\n")
        rf.conf(f"*.debug\t@[{near6}]\n*.debug\t{{root}}/log/all\n")
        rn.start("-m0", netns=near)
        rf.start("-m0", netns=far)
        rf.send("<13>Jul  8 09:10:11 v6: over IPv6")
        rn.wait_text("log/all", "v6:<1.5> over IPv6")
        self.assertRegex(rn.text("log/all"),
                         rf"(?m)^Jul  8 09:10:11 {ipaddress.ip_address(far6)} v6:<1\.5> over IPv6$")
        # The same host reached by port: a target with an explicit port.
        rf.conf(f"*.debug\t@[{near6}]:{port}\n")
        rf.hup()
        rf.send("<13>Jul  8 09:10:12 v6port: with its port")
        rn.wait_text("log/all", "v6port:<1.5> with its port")

    def ring(self, relays):
        a, b, c = self.host("a"), self.host("b"), self.host("c")
        (ab_a, _), (ab_b, _) = self.link(0, a, b)
        (bc_b, _), (bc_c, _) = self.link(1, b, c)
        (ca_c, _), (ca_a, _) = self.link(2, c, a)
        port = orvixtest.free_port()
        roots = {}
        for name, ns, target in (("a", a, ab_b), ("b", b, bc_c), ("c", c, ca_a)):
            r = self.logroot(name, port=port)
            r.conf(f"*.debug\t{{root}}/log/all\n*.debug\t@{target}\n")
            r.start("-m0", *(["-r"] if name in relays else []), netns=ns)
            roots[name] = r
        roots["a"].send("<13>Jul  8 09:10:11 ring: round we go")
        roots["b"].wait_text("log/all", "ring:<1.5> round we go")
        # Long enough for a loop to have come round many times.
        orvixtest.wait_until(lambda: False, 1.5)
        return {n: r.text("log/all").count("round we go") for n, r in roots.items()}

    def test_a_ring_without_relays_stops_at_the_first_hop(self):
        self.assertEqual(self.ring(relays=""), {"a": 1, "b": 1, "c": 0})

    def test_one_relay_in_a_ring_passes_it_on_once(self):
        self.assertEqual(self.ring(relays="b"), {"a": 1, "b": 1, "c": 1})


if __name__ == "__main__":
    unittest.main()
