# SPDX-License-Identifier: BSD-2-Clause
"""annald between hosts of their own: IPv6 input and forwarding between two
network namespaces, and a ring of three that forwards in a circle.

The namespaces, links and addresses are a netlab's.  Needs root; skipped
otherwise.
"""
import ipaddress
import unittest

import orvixtest
from annaldfix import AnnaldCase
from netlab import lab_for


class Namespaces(AnnaldCase):
    def setUp(self):
        if not orvixtest.is_root():
            self.skipTest("needs root for network namespaces")
        super().setUp()
        self.lab = lab_for(self)

    def test_ipv6_input_and_forwarding(self):
        near, far = self.lab.host("n"), self.lab.host("f")
        (near4, near6), (far4, far6) = self.lab.link(near, far)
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
        a, b, c = self.lab.host("a"), self.lab.host("b"), self.lab.host("c")
        (ab_a, _), (ab_b, _) = self.lab.link(a, b)
        (bc_b, _), (bc_c, _) = self.lab.link(b, c)
        (ca_c, _), (ca_a, _) = self.lab.link(c, a)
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
