# SPDX-License-Identifier: BSD-2-Clause
"""Hosts of their own for annald's network tests: network namespaces joined
by veth pairs.

A lab names its namespaces and links after the creating process and a
random tag, and takes its addresses from the process id (10.A.B.0/24 and
fd19:A:B::/48, A from 230 to 249, which no other lab of the project uses),
so runs side by side never share a name or an address.
close() removes what it made; what a killed run left behind is removed by
the next lab.  Needs root.
"""
import os
import re
import secrets
import subprocess

# "on", a host letter or a link number and side, the process id, "x", the
# tag: at most 15 characters, the limit of a link name.
NAME_RE = re.compile(r"^on(?:[a-z]|\d[ab])(\d+)x[0-9a-f]{4}$")


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True, timeout=10)


def _names(*cmd):
    out = subprocess.run(["ip"] + list(cmd), capture_output=True, text=True, timeout=10).stdout
    return [w.split("@", 1)[0].rstrip(":") for w in out.split()]


def drop_stale():
    """Removes the namespaces and links of labs whose process is gone."""
    for kind, names in (("netns", _names("netns", "list")),
                        ("link", _names("-o", "link", "show"))):
        for name in names:
            m = NAME_RE.match(name)
            if m and not os.path.exists(f"/proc/{m.group(1)}"):
                subprocess.run(["ip", kind, "del", name], capture_output=True, timeout=10)


class NetLab:
    def __init__(self):
        drop_stale()
        pid = os.getpid()
        self.tag = f"{pid}x{secrets.token_hex(2)}"
        a, b = 230 + pid // 250 % 20, pid % 250
        self.net4, self.net6 = f"10.{a}.{b}", f"fd19:{a:x}:{b:x}"
        self.netns, self.links = [], []

    def host(self, letter):
        """A new namespace, its loopback up; named after `letter` (a-z)."""
        ns = f"on{letter}{self.tag}"
        ip("netns", "add", ns)
        self.netns.append(ns)
        ip("-n", ns, "link", "set", "lo", "up")
        return ns

    def link(self, a, b):
        """Joins namespaces a and b (None: this host's own); the n-th link
        gets NET4.(4n+1) and NET4.(4n+2) (/30) and NET6:n::1 and ::2 (/64).
        Returns the addresses ((v4, v6) of a, (v4, v6) of b)."""
        n = len(self.links)
        ea, eb = f"on{n}a{self.tag}", f"on{n}b{self.tag}"
        ip("link", "add", ea, "type", "veth", "peer", "name", eb)
        self.links.append(ea)
        addrs = []
        for ns, dev, k in ((a, ea, 1), (b, eb, 2)):
            inns = ["-n", ns] if ns is not None else []
            if ns is not None:
                ip("link", "set", dev, "netns", ns)
            v4, v6 = f"{self.net4}.{4 * n + k}", f"{self.net6}:{n}::{k}"
            ip(*inns, "addr", "add", v4 + "/30", "dev", dev)
            ip(*inns, "addr", "add", v6 + "/64", "dev", dev, "nodad")
            ip(*inns, "link", "set", dev, "up")
            addrs.append((v4, v6))
        return tuple(addrs)

    def close(self):
        """Removes the namespaces and any link left outside them; returns
        the namespaces still listed afterwards (none, when all went)."""
        for ns in self.netns:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=10)
        for link in self.links:
            subprocess.run(["ip", "link", "del", link], capture_output=True, timeout=10)
        left = _names("netns", "list")
        return [ns for ns in self.netns if ns in left]


def lab_for(case):
    """A lab for the AnnaldCase `case`, removed when the case ends, after its
    daemons are killed; the case fails if a namespace stays behind."""
    lab = NetLab()

    def drop():
        for r in case.roots:
            if r.proc and r.proc.poll() is None:
                r.proc.kill()
                r.proc.wait(timeout=5)
        case.assertEqual(lab.close(), [], "network namespace left behind")

    case.addCleanup(drop)
    return lab
