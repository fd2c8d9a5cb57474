# SPDX-License-Identifier: BSD-2-Clause
"""annald's dispatch: time stamps, repeat folding and failing outputs."""
import re
import unittest

from annaldfix import AnnaldCase, MYHOST, line, udp_sender_name


class Stamps(AnnaldCase):
    def test_own_stamps_and_the_current_time(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        d.start()
        cases = [
            # (sent text after <13>, stamp stored, text stored; None = current time)
            ("Jan  2 03:04:05 tok-S1: x", "Jan  2 03:04:05", "tok-S1:<1.5> x"),
            ("QQQ QQ QQ:QQ:QQ tok-S2", "QQQ QQ QQ:QQ:QQ", "<1.5>tok-S2"),
            ("tok-S3 no stamp", None, "<1.5>tok-S3 no stamp"),
            # Not stamped: the whole text is kept, and its first colon gets the code.
            ("Jan  2 03:04:05tok-S4", None, "Jan  2 03:<1.5>04:05tok-S4"),
            ("tok-S5", None, "<1.5>tok-S5"),
            ("Feb 29 11:11:11 ", "Feb 29 11:11:11", "<1.5>"),
        ]
        for sent, _, _ in cases:
            d.send("<13>" + sent)
        d.send("<13>tok-end")
        d.wait_text("log/all", "tok-end")
        t = d.text("log/all")
        for sent, stamp, text in cases:
            with self.subTest(sent=sent):
                want = line(text) if stamp is None else line(text, stamp=re.escape(stamp))
                self.assertEqual(len(want.findall(t)), 1)


class Repeats(AnnaldCase):
    # Each row: messages as (channel, stamp, text), then the lines expected as
    # (stamp, sender, text), all with priority 13.
    ROWS = {
        "four": ([("unix", "Jan  1 00:00:01", "r: same"), ("unix", "Jan  1 00:00:02", "r: same"),
                  ("unix", "Jan  1 00:00:03", "r: same"), ("unix", "Jan  1 00:00:04", "r: same"),
                  ("unix", "Jan  1 00:00:05", "r: other")],
                 [("Jan  1 00:00:01", MYHOST, "r:<1.5> same"),
                  ("Jan  1 00:00:04", MYHOST, "<1.5>last message repeated 3 times"),
                  ("Jan  1 00:00:05", MYHOST, "r:<1.5> other")]),
        "two": ([("unix", "Jan  1 00:00:01", "r: same"), ("unix", "Jan  1 00:00:02", "r: same"),
                 ("unix", "Jan  1 00:00:03", "r: other")],
                [("Jan  1 00:00:01", MYHOST, "r:<1.5> same"),
                 ("Jan  1 00:00:02", MYHOST, "r:<1.5> same"),
                 ("Jan  1 00:00:03", MYHOST, "r:<1.5> other")]),
        "hosts": ([("udp", "Jan  1 00:00:01", "r: same"), ("unix", "Jan  1 00:00:02", "r: same"),
                   ("unix", "Jan  1 00:00:03", "r: same"), ("unix", "Jan  1 00:00:04", "r: other")],
                  # Another sender's text is no repeat: the local ones fold among themselves.
                  [("Jan  1 00:00:01", "UDP", "r:<1.5> same"),
                   ("Jan  1 00:00:02", MYHOST, "r:<1.5> same"),
                   ("Jan  1 00:00:03", MYHOST, "r:<1.5> same"),
                   ("Jan  1 00:00:04", MYHOST, "r:<1.5> other")]),
        "unstamped flushes": ([("unix", "Jan  1 00:00:01", "r: same"),
                               ("unix", "Jan  1 00:00:02", "r: same"),
                               ("unix", "Jan  1 00:00:03", "r: same"),
                               ("unix", None, "r: now")],
                              [("Jan  1 00:00:01", MYHOST, "r:<1.5> same"),
                               ("Jan  1 00:00:03", MYHOST, "<1.5>last message repeated 2 times"),
                               (None, MYHOST, "r:<1.5> now")]),
    }

    def test_repeats_fold(self):
        udp_name = udp_sender_name("127.0.0.1")
        for name, (msgs, want) in self.ROWS.items():
            with self.subTest(row=name):
                d = self.logroot(name.replace(" ", "_"))
                d.conf("user.debug\t{root}/log/all\n")
                d.start()
                for chan, stamp, text in msgs:
                    raw = "<13>" + (stamp + " " if stamp else "") + text
                    (d.send_udp if chan == "udp" else d.send)(raw)
                    if chan == "udp":
                        # The two channels are read in a fixed order; keep the sending order.
                        d.wait_text("log/all", "r:<1.5> same")
                d.send("<13>tok-end")
                d.wait_text("log/all", "tok-end")
                got = d.lines("log/all")[:-1]
                self.assertEqual(len(got), len(want), got)
                for g, (stamp, host, text) in zip(got, want):
                    host = udp_name if host == "UDP" else host
                    pat = line(text, host=host) if stamp is None else \
                        line(text, host=host, stamp=re.escape(stamp))
                    self.assertRegex(g, pat)


class FailingOutputs(AnnaldCase):
    def test_full_device_is_reported_once_then_idle_until_sighup(self):
        d = self.d
        d.conf("*.err\t{root}/log/errs\nuser.debug\t/dev/full\nuser.debug\t{root}/log/seen\n")
        d.start()
        for i in range(3):
            d.send(f"<13>tok-full{i}")
        d.wait_text("log/seen", "tok-full2")
        report = "annald:<5.3> /dev/full: No space left on device"
        self.assertEqual(len(line(report).findall(d.text("log/errs"))), 1)
        d.hup()
        d.send("<13>tok-full3")
        d.send("<13>tok-full4")
        d.wait_text("log/seen", "tok-full4")
        self.assertEqual(len(line(report).findall(d.text("log/errs"))), 2)


if __name__ == "__main__":
    unittest.main()
