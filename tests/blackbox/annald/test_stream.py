# SPDX-License-Identifier: BSD-2-Clause
"""annald over TCP and TLS on loopback: listeners and their peers (util-linux
logger, openssl s_client, Python's ssl module), framing and its limits, who
may connect, targets with their queues and spools.

Each case takes free loopback ports of its own; certificates are made at
test time with openssl in the case's scratch root.
"""
import os
import re
import socket
import ssl
import subprocess
import time

import orvixtest
from annaldfix import AnnaldCase, MYHOST, line, udp_sender_name
from streamfix import (counted, install_tls, make_certs, tcp_port, tcp_send, tls_client_context,
                       tls_send)


def numbered(lines, tag):
    """The numbers N of the lines holding "TAG N", in file order."""
    pat = re.compile(re.escape(tag) + r" (\d+)$")
    out = []
    for ln in lines:
        m = pat.search(ln)
        if m:
            out.append(int(m.group(1)))
    return out


# How a line names a peer on loopback: by its name, as for a datagram.
PEER = udp_sender_name("127.0.0.1")


def split(data, *at):
    """`data` cut at the offsets given."""
    cuts = [0] + list(at) + [len(data)]
    return [data[a:b] for a, b in zip(cuts, cuts[1:])]


class TcpListener(AnnaldCase):
    def setUp(self):
        super().setUp()
        self.port = tcp_port()
        self.d.conf("*.debug\t{root}/log/all\n")
        self.d.start("-l", f"tcp:127.0.0.1:{self.port}")

    def test_util_linux_logger_both_framings(self):
        for args, tag in ((["--octet-count"], "tokT1"), ([], "tokT2")):
            subprocess.run(["logger", "--tcp", "-n", "127.0.0.1", "-P", str(self.port),
                            "-t", tag] + args + ["hello over tcp"], check=True, timeout=10)
            self.d.wait_text("log/all", tag)
            self.assertRegex(self.d.text("log/all"),
                             re.compile(r"(?m)^.{15} " + re.escape(PEER) + " " + tag +
                                        r"(\[\d+\])?:<1\.5> "))

    def test_framing_table(self):
        cases = [
            ("octet counted", [counted("<13>tokF1 one") + counted("<13>tokF1 two")],
             ["tokF1 one", "tokF1 two"]),
            ("newline ended", [b"<13>tokF2 one\n<13>tokF2 two\r\n"], ["tokF2 one", "tokF2 two"]),
            ("forms mixed per frame", [counted("<13>tokF3 one") + b"<13>tokF3 two\n" +
                                       counted("<13>tokF3 three\n")],
             ["tokF3 one", "tokF3 two", "tokF3 three"]),
            ("frame split across reads", split(counted("<13>tokF4 one") + b"<13>tokF4 two\n",
                                               1, 3, 12, 16, 25),
             ["tokF4 one", "tokF4 two"]),
        ]
        for name, pieces, want in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    for p in pieces:
                        s.sendall(p)
                        time.sleep(0.05)
                tag = want[0].split()[0]
                self.d.wait_text("log/all", want[-1])
                got = [ln.split("<1.5>", 1)[1].strip() for ln in self.d.lines("log/all")
                       if tag in ln]
                self.assertEqual(got, want)

    def test_bad_frames_end_the_connection_with_a_report(self):
        cases = [
            ("length beyond 8192", b"8193 " + b"x" * 100, "frame longer than 8192 octets"),
            ("line beyond 8192", b"<13>" + b"y" * 8200, "frame longer than 8192 octets"),
            ("leading zero", b"05 hello", "bad frame length"),
            ("no digits", b" 5 hello", "bad frame length"),
        ]
        for name, data, report in cases:
            with self.subTest(name):
                before = self.d.text("log/all").count(report)
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    s.sendall(counted("<13>tokB before") + data)
                    s.settimeout(10)
                    self.assertEqual(s.recv(100), b"", "the connection stays open")
                self.d.wait_text("log/all", "tokB before")
                ok = orvixtest.wait_until(
                    lambda: self.d.text("log/all").count(report) > before, 5)
                self.assertTrue(ok, self.d.text("log/all")[-1500:])
                self.assertRegex(self.d.text("log/all"),
                                 re.compile(r"connection from 127\.0\.0\.1 on tcp 127\.0\.0\.1:"
                                            + str(self.port) + r" closed: " + re.escape(report)))

    def test_long_frame_is_taken_and_its_line_cut(self):
        # A first message, so that the peer's name is known and nothing waits for it.
        tcp_send(self.port, counted("<13>tokL0 first"))
        self.d.wait_text("log/all", "tokL0")
        body = "tokL " + "z" * 6000
        tcp_send(self.port, counted("<13>" + body))
        self.d.wait_text("log/all", "tokL ")
        stored = [ln for ln in self.d.lines("log/all") if "tokL z" in ln][0]
        self.assertEqual(stored.split(f" {PEER} ", 1)[1], "<1.5>" + body[:1024])

    def test_300_connections_256_served_the_rest_as_others_close(self):
        socks = []
        try:
            for i in range(300):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                socks.append(s)
                s.sendall(counted(f"<13>tokC {i}"))
            served = lambda: set(numbered(self.d.lines("log/all"), "tokC"))
            orvixtest.wait_until(lambda: len(served()) >= 256, 10)
            time.sleep(0.5)
            first = served()
            self.assertEqual(len(first), 256, sorted(first))
            # Fifty of the served ones go away: fifty waiting ones are served.
            gone = sorted(first)[:50]
            for i in gone:
                socks[i].close()
            orvixtest.wait_until(lambda: len(served()) >= 300, 10)
            self.assertEqual(served(), set(range(300)))
        finally:
            for s in socks:
                s.close()

    def test_slow_client_is_closed_while_others_are_served(self):
        slow = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(slow.close)
        others = [socket.create_connection(("127.0.0.1", self.port), timeout=10)
                  for _ in range(20)]
        for o in others:
            self.addCleanup(o.close)
        start = time.monotonic()
        frame = b"200 <13>" + b"s" * 200
        sent = 0
        rounds = 0
        closed_at = None
        while time.monotonic() - start < 75 and closed_at is None:
            # A byte a second from the slow one; a message from each of the others.
            try:
                slow.sendall(frame[sent % len(frame):sent % len(frame) + 1])
                sent += 1
            except OSError:
                closed_at = time.monotonic() - start
                break
            for n, o in enumerate(others):
                o.sendall(counted(f"<13>tokS{n} {rounds}"))
            t0 = time.monotonic()
            # Each round of the others is logged within a second.
            ok = orvixtest.wait_until(
                lambda: f"tokS19 {rounds}" in self.d.text("log/all"), 1.0)
            self.assertTrue(ok, f"round {rounds} of the others held up")
            rounds += 1
            time.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))
            slow.settimeout(0.01)
            try:
                if slow.recv(1) == b"":
                    closed_at = time.monotonic() - start
            except (socket.timeout, TimeoutError):
                pass
            except OSError:
                closed_at = time.monotonic() - start
        self.assertIsNotNone(closed_at, "the slow client was never closed")
        self.assertGreater(closed_at, 55)
        self.assertIn("closed: no whole frame in 60 s", self.d.text("log/all"))
        for n in range(20):
            self.assertEqual(numbered(self.d.lines("log/all"), f"tokS{n}"), list(range(rounds)))


class TlsListener(AnnaldCase):
    def setUp(self):
        super().setUp()
        self.certs = self.path("certs")
        make_certs(self.path("certs/good"), "collector=127.0.0.1", "edge")
        make_certs(self.path("certs/other"), "edge")
        os.makedirs(self.path("certs/bare"))
        install_tls(self.d, self.path("certs/good/collector"))
        self.port = tcp_port()
        self.anyport = tcp_port()
        self.d.conf("*.debug\t{root}/log/all\n")
        self.d.start("-l", f"tls:127.0.0.1:{self.port}",
                     "-l", f"tls-anyclient:127.0.0.1:{self.anyport}")
        self.ca = self.path("certs/good/ca.pem")

    def test_verified_client_is_shown_under_its_header_host(self):
        ctx = tls_client_context(self.path("certs/good/edge"))
        msg = "<13>1 2027-01-03T10:00:00Z originhost app 42 - - tokV1 relayed"
        tls_send(self.port, counted(msg), ctx, "collector")
        self.d.wait_text("log/all", "tokV1")
        self.assertRegex(self.d.text("log/all"), line("app[42]:<1.5> tokV1 relayed",
                                                      host="originhost"))

    def test_clients_refused_at_the_handshake(self):
        cases = [("no certificate", tls_client_context(ca=self.ca)),
                 ("another authority", tls_client_context(self.path("certs/other/edge"),
                                                          ca=self.ca))]
        for name, ctx in cases:
            with self.subTest(name):
                before = self.d.text("log/all").count("TLS handshake failed")
                with self.assertRaises((ssl.SSLError, OSError)):
                    tls_send(self.port, counted("<13>tokR " + name), ctx, "collector")
                ok = orvixtest.wait_until(
                    lambda: self.d.text("log/all").count("TLS handshake failed") > before, 5)
                self.assertTrue(ok, self.d.text("log/all")[-1500:])
        self.assertNotIn("tokR", self.d.text("log/all"))

    def test_openssl_s_client_as_a_sender(self):
        edge = self.path("certs/good/edge")
        p = subprocess.run(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{self.port}", "-quiet", "-no_ign_eof",
             "-verify_return_error", "-CAfile", self.ca, "-servername", "collector",
             "-cert", os.path.join(edge, "cert.pem"), "-key", os.path.join(edge, "key.pem")],
            input=b"<13>tokO1 via s_client\n", capture_output=True, timeout=20)
        self.d.wait_text("log/all", "tokO1")
        self.assertRegex(self.d.text("log/all"), line("<1.5>tokO1 via s_client", host=PEER),
                         p.stderr)

    def test_anyclient_takes_a_bare_client_under_its_peer(self):
        ctx = tls_client_context(ca=self.ca)
        msg = "<13>1 2027-01-03T10:00:00Z spoofed app - - - tokA1 anyone"
        tls_send(self.anyport, counted(msg), ctx, "collector")
        self.d.wait_text("log/all", "tokA1")
        self.assertRegex(self.d.text("log/all"), line("app:<1.5> tokA1 anyone", host=PEER))
        self.assertNotIn("spoofed", self.d.text("log/all"))

    def test_handshake_not_done_in_10_s_ends_the_connection(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            start = time.monotonic()
            self.assertEqual(s.recv(10), b"")
            self.assertGreater(time.monotonic() - start, 9)
        self.d.wait_text("log/all", "closed: TLS handshake not done in 10 s")

    def test_a_client_that_never_reads_keeps_the_loop_idle(self):
        # Every byte asks for a key update and no answer is read: the
        # connection must wait for room to write, not spin on its input.
        p = subprocess.Popen([orvixtest.prog("tlskeyupdater"), str(self.anyport), "60"],
                             stderr=subprocess.DEVNULL)
        try:
            # Answering the requests is work while they are taken; once the
            # answers back up, a whole second passes (almost) idle.
            used = []
            for _ in range(20):
                before = orvixtest.cpu_seconds(self.d.pid)
                time.sleep(1)
                used.append(orvixtest.cpu_seconds(self.d.pid) - before)
                if used[-1] < 0.25:
                    break
            ctx = tls_client_context(self.path("certs/good/edge"))
            tls_send(self.port, counted("<13>tokK1 beside it"), ctx, "collector")
            self.d.wait_text("log/all", "tokK1")
        finally:
            p.kill()
            p.wait(timeout=10)
        self.assertLess(used[-1], 0.25, used)


class TlsMaterial(AnnaldCase):
    def test_key_readable_by_others_refuses_the_start(self):
        make_certs(self.path("certs"), "collector=127.0.0.1")
        tls = install_tls(self.d, self.path("certs/collector"))
        os.chmod(os.path.join(tls, "key.pem"), 0o644)
        self.d.conf("*.debug\t{root}/log/all\n")
        p = self.run_prog([orvixtest.prog("annald"), "-l", f"tls:127.0.0.1:{tcp_port()}"],
                          env=self.d.env)
        self.assertEqual(p.returncode, 1)
        self.assertIn(os.path.join(tls, "key.pem") + " may be read by others than its owner",
                      p.stderr.decode())

    def test_tls_directory_from_the_command_line(self):
        make_certs(self.path("certs"), "collector=127.0.0.1", "edge")
        port = tcp_port()
        self.d.conf("*.debug\t{root}/log/all\n")
        self.d.start("-T", self.path("certs/collector"), "-l", f"tls:127.0.0.1:{port}")
        tls_send(port, counted("<13>tokD1 with -T"),
                 tls_client_context(self.path("certs/edge")), "collector")
        self.d.wait_text("log/all", "tokD1")


class Targets(AnnaldCase):
    """An edge daemon forwarding to a collector daemon on loopback."""

    def setUp(self):
        super().setUp()
        self.edge = self.d
        self.coll = self.logroot("collector")
        self.port = tcp_port()
        self.coll.conf("*.debug\t{root}/log/all\n")

    def log_numbered(self, tag, first, last):
        for i in range(first, last + 1):
            self.edge.send(f"<13>{tag} {i}")

    def at_collector(self, tag):
        return numbered(self.coll.lines("log/all"), tag)

    def established(self):
        """The edge's established connections to the collector's port, as ss shows them."""
        out = subprocess.run(["ss", "-tnH", "state", "established", f"dport = :{self.port}"],
                             capture_output=True, text=True, timeout=10).stdout
        return sorted(ln.split()[-2] for ln in out.splitlines() if ln.strip())

    def test_queue_and_spool_keep_everything_while_the_collector_is_away(self):
        self.edge.conf(f"*.debug\t@@127.0.0.1:{self.port}\n*.debug\t{{root}}/log/all\n")
        # A small memory queue, so that most of what waits goes to the spool.
        self.edge.start("-q", "16K:64M")
        self.log_numbered("tokQ", 0, 299)
        self.edge.wait_text("log/all", "tokQ 299")
        self.edge.stop()
        spool = self.edge.path("var/spool/annald/tcp___127.0.0.1_" + str(self.port))
        self.assertTrue(os.path.exists(spool), os.listdir(self.edge.path("var/spool/annald")))
        self.assertEqual(os.stat(spool).st_mode & 0o7777, 0o600)
        self.edge.start("-q", "16K:64M")
        self.log_numbered("tokQ", 300, 499)
        self.edge.wait_text("log/all", "tokQ 499")
        self.coll.start("-l", f"tcp:127.0.0.1:{self.port}")
        orvixtest.wait_until(lambda: len(self.at_collector("tokQ")) >= 500, 20)
        self.assertEqual(self.at_collector("tokQ"), list(range(500)))

    def test_sighup_keeps_the_connection_and_the_queue(self):
        self.edge.conf(f"*.debug\t@tcp://127.0.0.1:{self.port}\n")
        self.coll.start("-l", f"tcp:127.0.0.1:{self.port}")
        self.edge.start()
        self.log_numbered("tokH", 0, 9)
        orvixtest.wait_until(lambda: len(self.at_collector("tokH")) >= 10, 10)
        before = self.established()
        self.assertEqual(len(before), 1, before)
        self.edge.hup()
        self.log_numbered("tokH", 10, 19)
        orvixtest.wait_until(lambda: len(self.at_collector("tokH")) >= 20, 10)
        self.assertEqual(self.at_collector("tokH"), list(range(20)))
        self.assertEqual(self.established(), before, "the re-read made a new connection")
        # The collector away: what waits survives a re-read and goes out in order.
        self.coll.stop()
        self.log_numbered("tokH", 20, 59)
        self.edge.hup()
        self.coll.start("-l", f"tcp:127.0.0.1:{self.port}")
        orvixtest.wait_until(lambda: len(self.at_collector("tokH")) >= 60, 20)
        self.assertEqual(self.at_collector("tokH"), list(range(60)))

    def test_tls_target_keeps_the_origin_name(self):
        make_certs(self.path("certs"), "collector=127.0.0.1", "edge")
        install_tls(self.coll, self.path("certs/collector"))
        install_tls(self.edge, self.path("certs/edge"))
        self.edge.conf(f"*.debug\t@tls://127.0.0.1:{self.port}\n")
        self.coll.start("-l", f"tls:127.0.0.1:{self.port}")
        self.edge.start()
        self.edge.send("<13>Jan  3 10:20:30 prog[77]: tokN1 from the edge")
        self.coll.wait_text("log/all", "tokN1")
        self.assertRegex(self.coll.text("log/all"),
                         line("prog[77]:<1.5> tokN1 from the edge", host=MYHOST,
                              stamp="Jan  3 10:20:30"))

    def test_tls_target_named_otherwise_is_not_sent_to(self):
        make_certs(self.path("certs"), "collector=127.0.0.1", "edge")
        install_tls(self.coll, self.path("certs/collector"))
        install_tls(self.edge, self.path("certs/edge"))
        self.edge.conf(f"*.debug\t@tls://localhost:{self.port}\n*.debug\t{{root}}/log/all\n")
        self.coll.start("-l", f"tls:127.0.0.1:{self.port}")
        self.edge.start()
        self.edge.send("<13>tokW1 must not leave")
        self.edge.wait_text("log/all", f"cannot send to tls://localhost:{self.port}: "
                                       "certificate verify failed")
        time.sleep(1)
        self.assertNotIn("tokW1", self.coll.text("log/all"))

    def test_tls_target_by_ipv6_address(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        make_certs(self.path("certs"), "collector=::1", "edge")
        install_tls(self.coll, self.path("certs/collector"))
        install_tls(self.edge, self.path("certs/edge"))
        self.edge.conf(f"*.debug\t@tls://[::1]:{self.port}\n")
        self.coll.start("-l", f"tls:[::1]:{self.port}")
        self.edge.start()
        self.edge.send("<13>tokV6 over IPv6")
        self.coll.wait_text("log/all", "tokV6 over IPv6")
        self.assertRegex(self.coll.text("log/all"), line("<1.5>tokV6 over IPv6", host=MYHOST))


class Families(AnnaldCase):
    def test_listener_on_every_address_of_both_families(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        cases = [("every address", "tcp::{port}", [("127.0.0.1", socket.AF_INET),
                                                    ("::1", socket.AF_INET6)]),
                 ("IPv6 loopback only", "tcp:[::1]:{port}", [("::1", socket.AF_INET6)])]
        self.d.conf("*.debug\t{root}/log/all\n")
        for name, value, peers in cases:
            with self.subTest(name):
                port = tcp_port()
                if self.d.proc is not None:
                    self.d.stop()
                self.d.start("-l", value.format(port=port))
                for addr, family in peers:
                    tag = f"tokI{port} family {int(family)}"
                    with socket.socket(family, socket.SOCK_STREAM) as s:
                        s.settimeout(10)
                        s.connect((addr, port))
                        s.sendall(counted(f"<13>{tag}"))
                    self.d.wait_text("log/all", tag)


class QueueBound(AnnaldCase):
    def test_oldest_dropped_at_the_bound_counted_and_reported(self):
        port = tcp_port()
        coll = self.logroot("collector")
        coll.conf("*.debug\t{root}/log/all\n")
        self.d.conf(f"*.debug\t@@127.0.0.1:{port}\n*.debug\t{{root}}/log/all\n")
        # Memory for about 150 messages and no spool; a mark interval of a minute.
        self.d.start("-m1", "-q", "16K:0")
        for i in range(1000):
            self.d.send(f"<13>tokD {i}")
        self.d.wait_text("log/all", "tokD 999")
        pat = re.compile(r"annald:<5\.3> (\d+) messages for tcp://127\.0\.0\.1:" + str(port) +
                         r" dropped: its queue is full")
        self.d.wait_text("log/all", pat, timeout=75)
        dropped = int(pat.search(self.d.text("log/all")).group(1))
        coll.start("-l", f"tcp:127.0.0.1:{port}")
        got = lambda: numbered(coll.lines("log/all"), "tokD")
        orvixtest.wait_until(lambda: got() and got()[-1] == 999, 20)
        # What was kept is the newest, in order; the reports queued after the
        # count pushed out a few more, counted in the next one.
        self.assertGreater(dropped, 500)
        kept = got()
        self.assertGreaterEqual(kept[0], dropped)
        self.assertLess(kept[0], dropped + 10)
        self.assertEqual(kept, list(range(kept[0], 1000)))


class CutReport(AnnaldCase):
    def test_messages_cut_are_counted_and_reported_once_per_mark_interval(self):
        port = tcp_port()
        self.d.conf("*.debug\t{root}/log/all\n")
        self.d.start("-m1", "-l", f"tcp:127.0.0.1:{port}")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            for i in range(3):
                s.sendall(counted(f"<13>tokK{i} " + "k" * 3000))
            s.sendall(counted("<13>tokK short"))
        self.d.wait_text("log/all", "tokK short")
        self.d.wait_text("log/all", "annald:<5.3> 3 messages over TCP or TLS cut to 1024 characters",
                         timeout=75)
