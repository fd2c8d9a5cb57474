# SPDX-License-Identifier: BSD-2-Clause
"""annald forwarding to another host's annald over UDP.

Every daemon binds the same syslog port, so the two daemons live in network
namespaces of their own (netlab), joined by a veth pair: the receiver
("near") and the forwarder ("far").  Needs root; skipped otherwise.
"""
import os
import re
import unittest

import orvixtest
from annaldfix import AnnaldCase, CTIME_RE, MYHOST, line
from netlab import lab_for

CTIME = CTIME_RE.encode()


class Forward(AnnaldCase):
    def setUp(self):
        if not orvixtest.is_root():
            self.skipTest("needs root for network namespaces")
        super().setUp()
        self.lab = lab_for(self)
        self.ns_near, self.ns_far = self.lab.host("n"), self.lab.host("f")
        (self.NEAR, _), (self.FAR, _) = self.lab.link(self.ns_near, self.ns_far)

        port = orvixtest.free_port()
        self.near = self.logroot("near", port=port)
        self.far = self.logroot("far", port=port)
        self.tty = self.near.pty("pts51")
        self.near.users(("ops", "pts51"))
        self.near.conf("*.debug\t{root}/log/all\nlocal3.debug\t*\n")
        self.far.conf(f"*.debug\t@{self.NEAR}\n*.debug\t{{root}}/log/all\n")
        self.near.start(netns=self.ns_near)
        self.far.start(netns=self.ns_far)

    def test_forwarded_line_carries_priority_and_stamp_but_no_code(self):
        self.far.send("<13>Jul  8 09:10:11 tok-F1: hello")
        self.near.wait_text("log/all", "tok-F1")
        self.assertRegex(self.near.text("log/all"),
                         line("tok-F1:<1.5> hello", host=self.FAR, stamp="Jul  8 09:10:11"))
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
        self.assertRegex(self.near.text("log/all"), line("<1.5>" + body, host=self.FAR))

    def test_wall_from_another_host_names_it_in_the_banner(self):
        self.far.send("<157>Jul  8 09:10:11 tok-F3: remote wall")
        pat = re.compile(rb"\A\r\n\aMessage from annald@" + re.escape(self.FAR.encode()) +
                         rb" at " + CTIME + rb" \.\.\.\r\n" + re.escape(self.FAR.encode()) +
                         rb" tok-F3:<19\.5> remote wall\r\n\Z")
        self.assertRegex(self.tty.read(b"remote wall\r\n"), pat)

    def test_two_hosts_forwarding_to_each_other_do_not_bounce(self):
        self.near.conf(f"*.debug\t{{root}}/log/all\n*.debug\t@{self.FAR}\n")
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
