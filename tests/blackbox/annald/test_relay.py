# SPDX-License-Identifier: BSD-2-Clause
"""Tiers over TLS: an edge host forwards to a relay, the relay to a collector,
each in a network namespace of its own, joined by two veth pairs; the edge
and the relay also have host names of their own (a UTS namespace each), so
the collector can tell whose name a line carries.

The collector is away for 30 s while the edge logs 10,000 messages, and the
relay is stopped and started half-way: afterwards every message is at the
collector, in order, under the edge's name.  The namespaces, links and
addresses are a netlab's.  Needs root.
"""
import os
import re
import signal
import threading
import time

import orvixtest
from annaldfix import AnnaldCase
from netlab import lab_for
from streamfix import install_tls, make_certs, tcp_port

COUNT = 10000


def with_hostname(name):
    """A command line that runs the rest in a UTS namespace whose host name is `name`."""
    return ["unshare", "--uts", "sh", "-c", f'hostname {name} && exec "$@"', "sh"]


class Tiers(AnnaldCase):
    def setUp(self):
        if not orvixtest.is_root():
            self.skipTest("needs root for network namespaces")
        super().setUp()
        self.lab = lab_for(self)
        tag = self.lab.tag
        self.ns = {k: self.lab.host(k[0]) for k in ("edge", "relay", "coll")}
        (self.EDGE_ADDR, _), (self.RELAY_NEAR, _) = self.lab.link(self.ns["edge"], self.ns["relay"])
        (self.RELAY_FAR, _), (self.COLL_ADDR, _) = self.lab.link(self.ns["relay"], self.ns["coll"])

        make_certs(self.path("certs"), f"edge-{tag}", f"relay-{tag}={self.RELAY_NEAR}",
                   f"collector-{tag}={self.COLL_ADDR}")
        self.edgename = f"edge-{tag}"
        self.relayname = f"relay-{tag}"
        self.edge = self.d
        self.relay = self.logroot("relay")
        self.coll = self.logroot("coll")
        install_tls(self.edge, self.path(f"certs/edge-{tag}"))
        install_tls(self.relay, self.path(f"certs/relay-{tag}"))
        install_tls(self.coll, self.path(f"certs/collector-{tag}"))
        self.edge.conf(f"*.debug\t@tls://{self.RELAY_NEAR}:6514\n")
        self.relay.conf(f"*.debug\t@tls://{self.COLL_ADDR}:6514\n")
        self.coll.conf("*.debug\t{root}/log/all\n")

    def start_edge(self):
        self.edge.start(netns=self.ns["edge"], wrap=with_hostname(self.edgename))

    def start_relay(self):
        self.relay.start("-r", "-l", f"tls:{self.RELAY_NEAR}:6514", netns=self.ns["relay"],
                         wrap=with_hostname(self.relayname))

    def start_coll(self):
        self.coll.start("-l", f"tls:{self.COLL_ADDR}:6514", netns=self.ns["coll"])

    def at_collector(self):
        pat = re.compile(r"^.{15} (\S+) <1\.5>tokR (\d+)$")
        out = []
        for ln in self.coll.lines("log/all"):
            m = pat.match(ln)
            if m:
                out.append((m.group(1), int(m.group(2))))
        return out

    def test_nothing_lost_while_the_collector_is_away_and_the_relay_restarts(self):
        self.start_coll()
        self.start_relay()
        self.start_edge()
        self.edge.send("<13>tokWarm up")
        self.coll.wait_text("log/all", "tokWarm up", timeout=20)
        self.assertIn(f" {self.edgename} <1.5>tokWarm up", self.coll.text("log/all"))

        self.coll.stop()
        away = time.monotonic()
        for i in range(COUNT // 2):
            self.edge.send(f"<13>tokR {i}")
        self.relay.stop()
        time.sleep(2)
        self.start_relay()
        for i in range(COUNT // 2, COUNT):
            self.edge.send(f"<13>tokR {i}")
        time.sleep(max(0.0, 30 - (time.monotonic() - away)))
        self.start_coll()

        orvixtest.wait_until(lambda: len(self.at_collector()) >= COUNT, 150, 0.5)
        got = self.at_collector()
        self.assertEqual([n for _, n in got], list(range(COUNT)))
        self.assertEqual({h for h, _ in got}, {self.edgename})


class SeveralEdges(AnnaldCase):
    """Three edge daemons on this host, each under a host name of its own (a
    UTS namespace each), forward over TLS at the same time to one relay; the
    relay (-r) passes everything on over TLS to a collector on its own
    loopback.  The relay and the collector share a network namespace, which
    the edges reach over a veth pair from this host."""

    EDGES = ("a", "b", "c")
    PER = 1000

    def setUp(self):
        if not orvixtest.is_root():
            self.skipTest("needs root for network namespaces")
        super().setUp()
        self.lab = lab_for(self)
        tag = self.lab.tag
        self.nsname = self.lab.host("r")
        (self.near, _), (self.relayaddr, _) = self.lab.link(None, self.nsname)

        self.names = {e: f"edge{e}-{tag}" for e in self.EDGES}
        make_certs(self.path("certs"), *self.names.values(), f"relay-{tag}={self.relayaddr}",
                   f"collector-{tag}=127.0.0.1")
        self.relay = self.logroot("relay")
        self.coll = self.d
        install_tls(self.relay, self.path(f"certs/relay-{tag}"))
        install_tls(self.coll, self.path(f"certs/collector-{tag}"))
        self.collport = tcp_port()
        self.relay.conf(f"*.debug\t@tls://127.0.0.1:{self.collport}\n")
        self.coll.conf("*.debug\t{root}/log/all\n")
        self.edges = {}
        for e, name in self.names.items():
            root = self.logroot("edge" + e)
            install_tls(root, self.path(f"certs/{name}"))
            root.conf(f"*.debug\t@tls://{self.relayaddr}:6514\n")
            self.edges[e] = root

    def test_each_edge_arrives_whole_in_order_under_its_own_name(self):
        self.coll.start("-l", f"tls:127.0.0.1:{self.collport}", netns=self.nsname)
        self.relay.start("-r", "-l", f"tls:{self.relayaddr}:6514", netns=self.nsname)
        for e, root in self.edges.items():
            root.start(wrap=with_hostname(self.names[e]))
            root.send(f"<13>tokM {e} warm")
        for e in self.EDGES:
            self.coll.wait_text("log/all", f"tokM {e} warm", timeout=20)

        def log(e):
            for i in range(self.PER):
                self.edges[e].send(f"<13>tokM {e} {i}")

        senders = [threading.Thread(target=log, args=(e,)) for e in self.EDGES]
        for t in senders:
            t.start()
        for t in senders:
            t.join()

        pat = re.compile(r"^.{15} (\S+) <1\.5>tokM ([abc]) (\d+)$")

        def got():
            out = []
            for ln in self.coll.lines("log/all"):
                m = pat.match(ln)
                if m:
                    out.append((m.group(1), m.group(2), int(m.group(3))))
            return out

        orvixtest.wait_until(lambda: len(got()) >= self.PER * len(self.EDGES), 60, 0.2)
        lines = got()
        for e in self.EDGES:
            mine = [(h, n) for h, x, n in lines if x == e]
            self.assertEqual([n for _, n in mine], list(range(self.PER)), f"edge {e}")
            self.assertEqual({h for h, _ in mine}, {self.names[e]}, f"edge {e}")
        # The edges' lines came in side by side, not one edge after another.
        firsts = sorted(next(k for k, (_, x, _) in enumerate(lines) if x == e) for e in self.EDGES)
        self.assertLess(firsts[-1], self.PER * len(self.EDGES) - self.PER)
