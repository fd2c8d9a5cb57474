# SPDX-License-Identifier: BSD-2-Clause
"""annald's network listeners as -l chooses them, IPv6 senders and targets,
and forwarding that never loops back onto this host."""
import socket
import subprocess
import unittest

import orvixtest
from annaldfix import AnnaldCase


def udp_send(family, addr, port, text):
    s = socket.socket(family, socket.SOCK_DGRAM)
    try:
        s.sendto(text.encode(), (addr, port))
    finally:
        s.close()


def bound_udp(family, port):
    """Is something in this namespace bound to UDP `port` of `family`?"""
    s = socket.socket(family, socket.SOCK_DGRAM)
    try:
        s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
        return False
    except OSError:
        return True
    finally:
        s.close()


class Listeners(AnnaldCase):
    def test_listener_table(self):
        cases = [
            # (-l values, family and address that must be heard, ones that must not)
            (["udp:127.0.0.1:{port}"], [(socket.AF_INET, "127.0.0.1")], [(socket.AF_INET6, "::1")]),
            (["udp:[::1]:{port}"], [(socket.AF_INET6, "::1")], [(socket.AF_INET, "127.0.0.1")]),
            ([], [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")], []),
            (["udp::{port}"], [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")], []),
        ]
        for n, (specs, heard, deaf) in enumerate(cases):
            with self.subTest(specs=specs):
                d = self.logroot(f"l{n}")
                d.conf("*.debug\t{root}/log/all\n")
                args = []
                for sp in specs:
                    args += ["-l", sp.format(port=d.port)]
                d.start("-m0", *args)
                for i, (fam, addr) in enumerate(heard + deaf):
                    udp_send(fam, addr, d.port, f"<13>Jan  2 03:04:05 t{i}: via {addr}")
                d.send("<13>Jan  2 03:04:06 sync: local")
                for i, (fam, addr) in enumerate(heard):
                    d.wait_text("log/all", f"t{i}:<1.5> via {addr}")
                d.wait_text("log/all", "sync:<1.5> local")
                orvixtest.wait_until(lambda: False, 0.3)
                t = d.text("log/all")
                for i, (fam, addr) in enumerate(deaf, start=len(heard)):
                    self.assertNotIn(f"via {addr}", t)
                if (socket.AF_INET6, "::1") in heard:
                    self.assertRegex(t, r"(?m)^Jan  2 03:04:05 (?:\S+) t\d:<1\.5> via ::1$")
                d.stop()

    def test_l_none_opens_no_port_and_still_forwards(self):
        port = orvixtest.free_port()
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(rx.close)
        rx.bind(("127.0.0.1", 0))
        rx.settimeout(10)
        d = self.d
        d.conf(f"*.debug\t{{root}}/log/all\n*.debug\t@127.0.0.1:{rx.getsockname()[1]}\n")
        d.write("etc/services", f"syslog\t\t{port}/udp\n")
        d.start("-m0", "-l", "none")
        # Nothing is bound to the syslog port in either family.
        self.assertFalse(bound_udp(socket.AF_INET, port))
        self.assertFalse(bound_udp(socket.AF_INET6, port))
        d.send("<13>Jan  2 03:04:05 fwd: over -l none")
        got = [rx.recv(2048).decode() for _ in range(2)]
        self.assertEqual(got[0], "<46>" + got[0][4:19] + " annald: restart")
        self.assertEqual(got[1], "<13>Jan  2 03:04:05 fwd: over -l none")

    def test_bad_listeners_are_usage_errors(self):
        for value in ("tcpx:", "udp:[::1", "udp:::1:5", "udp:1.2.3.999", "udp:[1.2.3.4]"):
            with self.subTest(value=value):
                r = subprocess.run([orvixtest.prog("annald"), "-d", "-l", value], env=self.d.env,
                                   capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 1)
                self.assertIn("usage: annald", r.stderr)
        r = subprocess.run([orvixtest.prog("annald"), "-d", "-l", "none", "-l", "udp:"],
                           env=self.d.env, capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 1)


class SelfForward(AnnaldCase):
    def forward_to_self(self, *args):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n*.debug\t@127.0.0.2:" + str(d.port) + "\n")
        d.start("-m0", *args)
        d.send("<13>Jan  2 03:04:05 loop: once more and stop")
        d.wait_text("log/all", "loop:<1.5> once more and stop")
        orvixtest.wait_until(lambda: d.text("log/all").count("once more and stop") >= 2, 5)
        orvixtest.wait_until(lambda: False, 1.0)
        return d.text("log/all").count("once more and stop")

    def test_forwarding_to_another_address_of_this_host_logs_once_more(self):
        self.assertEqual(self.forward_to_self(), 2)

    def test_a_relay_never_forwards_from_this_host_to_this_host(self):
        self.assertEqual(self.forward_to_self("-r"), 2)


if __name__ == "__main__":
    unittest.main()
