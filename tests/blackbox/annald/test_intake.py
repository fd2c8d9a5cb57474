# SPDX-License-Identifier: BSD-2-Clause
"""annald's intake: priority prefixes, text cleaning, the local socket, UDP,
the kernel device, and real clients (util-linux logger, Python logging)."""
import logging
import os
import logging.handlers
import re
import subprocess
import unittest

from annaldfix import AnnaldCase, MYHOST, STAMP_RE, line, udp_sender_name


class Prefixes(AnnaldCase):
    # Raw datagram and the text stored for it (all get the current time).
    CASES = [
        (b"<0>tok01 x", "<1.5>tok01 x"),
        (b"<192>tok02", "<1.5>tok02"),
        (b"<>tok03", "<1.5>tok03"),
        (b"<13tok04", "<1.5>tok04"),
        (b"<16>tok05 mail emerg", "<3.0>tok05 mail emerg"),
        (b"<17>tok06", "<2.1>tok06"),
        (b"<8>tok07", "<1.0>tok07"),
        (b"<191>tok08", "<23.7>tok08"),
        (b"<99999999999999999999>tok09", "<1.5>tok09"),
        (b"tok10 no prefix", "<1.5>tok10 no prefix"),
        (b"<37>tok11: after colon", "tok11:<4.5> after colon"),
        (b"<13>tok12 a\tb\x01c\x7f\x1bd", "<1.5>tok12 a^Ib^Ac^?^[d"),
        (b"<13>tok13 \xc1\xe2", "<1.5>tok13 Ab"),
        (b"<13>tok14 first\nsecond", "<1.5>tok14 first^Jsecond"),
        (b"<13>tok15 a\x8ab", "<1.5>tok15 a^Jb"),
        (b"<13>tok16 a\x80b", "<1.5>tok16 a"),
        (b"<13>tok17 a\0b", "<1.5>tok17 a"),
    ]

    def test_priorities_and_cleaning(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        d.start()
        for raw, _ in self.CASES:
            d.send(raw)
        d.send("<13>tok-end")
        d.wait_text("log/all", "tok-end")
        t = d.text("log/all")
        for raw, want in self.CASES:
            with self.subTest(raw=raw):
                self.assertEqual(len(line(want).findall(t)), 1, want)
        self.assertNotIn("\nsecond", t)

    def test_long_datagrams_are_cut_and_expanded_text_fits(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        d.start()
        exact = b"<13>exact ".ljust(1024, b"e")
        longer = b"<13>longer ".ljust(1200, b"g")   # cut to 1024 by the receive
        # 1023 characters after expansion, then one more control character:
        # the line holds 1025 characters and the rest is dropped.
        expand = b"<13>y" + b"\x01" * 512 + b"zzz"
        for raw in (exact, longer, expand):
            d.send(raw)
        d.send("<13>tok-end")
        d.wait_text("log/all", "tok-end")
        t = d.text("log/all")
        self.assertRegex(t, line("<1.5>" + exact[4:].decode()))
        self.assertRegex(t, line("<1.5>" + longer[4:1024].decode()))
        self.assertRegex(t, line("<1.5>y" + "^A" * 512))

    def test_a_datagram_of_several_lines_is_kept_in_one_line(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        d.start()
        d.send(b"<11>Mar  4 05:06:07 tok-tb: Traceback:\n  File \"x\", line 1\nValueError: no")
        d.send(b"<11>Mar  4 05:06:07 tok-crlf: ends in CR LF\r\n")
        d.send_udp(b"<11>Mar  4 05:06:07 tok-udp3: one\ntwo\nthree\n")
        # Cut by the receive after 1024 bytes in the middle of a character.
        d.send(b"<13>tok-cut " + b"c" * 1011 + "\u00e9".encode())
        d.send("<13>tok-end")
        # The datagram from the network may wait for its sender's name.
        d.wait_text("log/all", "tok-end")
        d.wait_text("log/all", "tok-udp3")
        t = d.raw("log/all")
        self.assertRegex(t, line('tok-tb:<1.3> Traceback:^J  File "x", line 1^JValueError: no',
                                 stamp="Mar  4 05:06:07"))
        self.assertRegex(t, line("tok-crlf:<1.3> ends in CR LF", stamp="Mar  4 05:06:07"))
        self.assertRegex(t, line("tok-udp3:<1.3> one^Jtwo^Jthree", host=udp_sender_name("127.0.0.1"),
                                 stamp="Mar  4 05:06:07"))
        self.assertRegex(t, line("<1.5>tok-cut " + "c" * 1011))
        self.assertEqual(len(t.splitlines()), 6, t)  # the restart notice and five messages

    def test_udp_messages_name_their_sender(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        d.start()
        d.send_udp("<13>Apr  5 06:07:08 tok-udp: over the net\nnot this")
        d.wait_text("log/all", "tok-udp")
        self.assertRegex(d.text("log/all"),
                         line("tok-udp:<1.5> over the net^Jnot this",
                              host=udp_sender_name("127.0.0.1"),
                              stamp="Apr  5 06:07:08"))
        self.assertIn("over the net^Jnot this", d.text("log/all"))


class Clients(AnnaldCase):
    def test_util_linux_logger(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        d.start()
        runs = [
            (["-t", "tag", "tok-L1 hello"], "tag:<1.5> tok-L1 hello"),
            (["--rfc3164", "-t", "tag", "-p", "local3.warning", "tok-L2"],
             f"{MYHOST} tag:<19.4> tok-L2"),
            (["-t", "mailer", "-p", "mail.err", "tok-L3"], "mailer:<2.3> tok-L3"),
        ]
        for args, _ in runs:
            subprocess.run(["logger", "-u", d.sock] + args, check=True, timeout=10)
        d.wait_text("log/all", "tok-L3")
        t = d.text("log/all")
        for args, want in runs:
            with self.subTest(args=args):
                self.assertRegex(t, line(want))

    def test_python_syslog_handler(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        d.start()
        h = logging.handlers.SysLogHandler(address=d.sock,
                                           facility=logging.handlers.SysLogHandler.LOG_LOCAL1)
        h.ident = "py: "
        log = logging.getLogger("annald-test")
        log.propagate = False
        log.addHandler(h)
        try:
            log.warning("tok-P1 from python")
            log.error("tok-P2 second")
        finally:
            log.removeHandler(h)
            h.close()
        d.wait_text("log/all", "tok-P2")
        t = d.text("log/all")
        self.assertRegex(t, line("py:<17.4> tok-P1 from python"))
        self.assertRegex(t, line("py:<17.3> tok-P2 second"))


class Structured(AnnaldCase):
    """Datagrams in the structured format come out in the classic form."""
    # Raw datagram, the stamp stored for it (None: the receive time) and the
    # text; the daemon runs with TZ=EST5, so converted stamps are five hours back.
    CASES = [
        (b"<13>1 2026-03-04T05:06:07Z h app 42 - - tok-R1 plain", "Mar  4 00:06:07",
         "app[42]:<1.5> tok-R1 plain"),
        (b"<13>1 2026-03-04T05:06:07.5+01:00 h app - - - tok-R2 no procid", "Mar  3 23:06:07",
         "app:<1.5> tok-R2 no procid"),
        (b'<14>1 2026-03-04T05:06:07Z h app 1 ID [a@1 k="v \\"q\\"]"][b@2] tok-R3 data',
         "Mar  4 00:06:07", 'app[1]:<1.6> [a@1 k="v \\"q\\"]"][b@2] tok-R3 data'),
        (b"<13>1 2026-03-04T05:06:07Z h app 1 - - \xef\xbb\xbftok-R4 bom", "Mar  4 00:06:07",
         "app[1]:<1.5> tok-R4 bom"),
        (b"<13>1 2026-13-04T05:06:07Z h app 1 - - tok-R5 bad month", None,
         "app[1]:<1.5> tok-R5 bad month"),
        (b"<13>1 yesterday h app 1 - - tok-R6 bad stamp", None,
         "app[1]:<1.5> tok-R6 bad stamp"),
        (b"<13>1 - h app 1 - - tok-R7 nil stamp", None, "app[1]:<1.5> tok-R7 nil stamp"),
        (b"<13>1 2026-03-04T05:06:07Z h app tok-R8", None,
         "1 2026-03-04T05:<1.5>06:07Z h app tok-R8"),
        (b"<13>1 - h app 1 - [open tok-R9", None, "<1.5>1 - h app 1 - [open tok-R9"),
        (b"<13>1 - h app 1 - - caf\xc3\xa9 tok-R10 \x1b[1m", None,
         "app[1]:<1.5> caf\u00e9 tok-R10 ^[[1m"),
    ]

    def test_raw_datagrams(self):
        d = self.d
        d.env["TZ"] = "EST5"
        d.conf("*.debug\t{root}/log/all\n")
        d.start()
        for raw, _, _ in self.CASES:
            d.send(raw)
        d.send("<13>tok-end")
        d.wait_text("log/all", "tok-end")
        t = d.raw("log/all")
        for raw, stamp, want in self.CASES:
            with self.subTest(raw=raw):
                self.assertEqual(len(line(want, stamp=re.escape(stamp) if stamp else
                                          STAMP_RE).findall(t)), 1, want)

    def test_logger_rfc5424_local_and_udp(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        d.start()
        for args in (["-u", d.sock, "--id=77", "tok-S1 l\u00e9"],
                     ["-u", d.sock, "--rfc5424=notq", "tok-S2"],
                     ["-d", "-n", "127.0.0.1", "-P", str(d.port), "tok-S3"]):
            subprocess.run(["logger", "--rfc5424", "-t", "tag"] + args, check=True, timeout=10)
        d.wait_text("log/all", "tok-S2")
        d.wait_text("log/all", "tok-S3")
        t = d.raw("log/all")
        q = 'tag[77]:<1.5> [timeQuality tzKnown="1" isSynced="{}"] tok-S1 l\u00e9'
        self.assertTrue(line(q.format(0)).search(t) or line(q.format(1)).search(t), t)
        self.assertRegex(t, line("tag:<1.5> tok-S2"))
        self.assertRegex(t, re.compile(
            "(?m)^" + STAMP_RE + " " + re.escape(udp_sender_name("127.0.0.1")) +
            re.escape(' tag:<1.5> [timeQuality tzKnown="1" isSynced="') + "[01]" +
            re.escape('"] tok-S3') + "$"))


class Kernel(AnnaldCase):
    def test_kernel_lines_and_continuations(self):
        d = self.d
        d.conf("kern.debug\t{root}/log/kern\nkern.debug\t/dev/console\n")
        d.start()
        d.kern(b"<3>disk error tok-K1\nretrying tok-K1\n\n<0>tok-K2 zero\n")
        d.wait_text("log/kern", "tok-K2")
        k = d.lines("log/kern")
        stamp = STAMP_RE + " "
        want = [
            "orvix:<0.3> disk error tok-K1",
            "orvix:<0.2> retrying tok-K1",
            "orvix:<0.2> ",
            "orvix:<0.2> tok-K2 zero",
        ]
        self.assertEqual(len(k), len(want), k)
        for got, w in zip(k, want):
            self.assertRegex(got, "^" + stamp + re.escape(f"{MYHOST} {w}") + "$")
        # Lines without a prefix of their own never reach the console.  The
        # console entry is written after the file, so wait for it too.
        d.wait_text("dev/syscon", "tok-K2")
        cons = d.text("dev/syscon")
        self.assertIn("orvix:<0.3> disk error tok-K1\r\n", cons)
        self.assertIn("orvix:<0.2> tok-K2 zero\r\n", cons)
        self.assertNotIn("retrying", cons)
        self.assertEqual(cons.count("\r\n"), 2)

    def test_kmsg_records_when_there_is_no_error_device(self):
        d = self.d
        os.close(d.kernfd)
        os.unlink(d.path("dev/error"))
        os.mkfifo(d.path("dev/kmsg"))
        writer = os.open(d.path("dev/kmsg"), os.O_RDWR)
        self.addCleanup(os.close, writer)
        d.conf("kern.debug\t{root}/log/kern\nkern.debug\t/dev/console\n")
        d.start()
        self.assertIn("reading /dev/kmsg", d.debug_out())
        for rec in (b"3,100,2000,-;tok-M1 disk error\n SUBSYSTEM=block\n DEVICE=b8:0\n",
                    b"6,101,2001,-;tok-M2 info\n",
                    b"0,102,2002,-;tok-M3 emerg\n",
                    b"14,103,2003,-;tok-M4 from user space\n"):
            os.write(writer, rec)
        d.wait_text("log/kern", "tok-M4")
        # A writer that leaves costs nothing; the next one is read.
        with open(d.path("dev/kmsg"), "wb", buffering=0) as w:
            w.write(b"5,104,2004,-;tok-M5 after\n")
        d.wait_text("log/kern", "tok-M5")
        k = d.lines("log/kern")
        want = ["orvix:<0.3> tok-M1 disk error", "orvix:<0.6> tok-M2 info",
                "orvix:<0.0> tok-M3 emerg", "orvix:<0.6> tok-M4 from user space",
                "orvix:<0.5> tok-M5 after"]
        self.assertEqual(len(k), len(want), k)
        for got, w in zip(k, want):
            self.assertRegex(got, "^" + STAMP_RE + " " + re.escape(f"{MYHOST} {w}") + "$")
        d.wait_text("dev/syscon", "tok-M5")
        self.assertNotIn("SUBSYSTEM", d.text("dev/syscon"))


if __name__ == "__main__":
    unittest.main()
