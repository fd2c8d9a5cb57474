# SPDX-License-Identifier: BSD-2-Clause
"""annald's alarm: periodic repeat flushing and marks (-m).  These cases wait
for alarm ticks of 6 seconds and more."""
import re
import time
import unittest

import orvixtest
from annaldfix import AnnaldCase, line

FLUSH = "<1.5>last message repeated 2 times"


class Alarm(AnnaldCase):
    def test_m1_flushes_repeats_on_the_next_tick(self):
        d = self.d
        d.conf("user.debug\t{root}/log/all\n")
        d.start("-m1")
        for s in (1, 2, 3):
            d.send(f"<13>Jan  1 00:00:0{s} tok-A: same")
        d.wait_text("log/all", "tok-A:<1.5> same")
        d.wait_text("log/all", FLUSH, timeout=15)
        self.assertRegex(d.text("log/all"), line(FLUSH, stamp="Jan  1 00:00:03"))

    def test_m0_m10_and_bare_m_give_no_tick_within_8_seconds(self):
        roots = []
        for arg in ("-m0", "-m10", "-m"):
            d = self.logroot(arg.strip("-") or "m")
            d.conf("user.debug\t{root}/log/all\n")
            d.start(arg)
            d.send("<13>Jan  1 00:00:01 tok-A: same")
            d.send("<13>Jan  1 00:00:02 tok-A: same")
            d.send("<13>Jan  1 00:00:03 tok-A: same")
            roots.append((arg, d))
        # One tick of -m1 is 6 seconds; none of these may have ticked by then.
        orvixtest.wait_until(lambda: any(FLUSH in d.text("log/all") for _, d in roots), 8)
        for arg, d in roots:
            with self.subTest(arg=arg):
                self.assertNotIn(FLUSH, d.text("log/all"))
                d.send("<13>tok-end")
                d.wait_text("log/all", "tok-end")
                self.assertIn(FLUSH, d.text("log/all"))


class Marks(AnnaldCase):
    def test_m1_marks_reach_only_idle_mark_entries(self):
        d = self.d
        d.conf("192.debug\t{root}/log/marks\n*.debug\t{root}/log/all\n"
               "192.debug;user.debug\t{root}/log/busy\n")
        d.start("-m1")
        mark = line("<0.6>-- MARK --")
        deadline = time.monotonic() + 100
        n = 0
        # Keep the busy entry written to more often than every 30 seconds.
        while not mark.search(d.text("log/marks")) and time.monotonic() < deadline:
            d.send(f"<13>tok-busy{n}")
            n += 1
            orvixtest.wait_until(lambda: mark.search(d.text("log/marks")), 5)
        self.assertRegex(d.text("log/marks"), mark)
        self.assertEqual(len(re.findall("MARK", d.text("log/marks"))), 1)
        self.assertNotIn("MARK", d.text("log/all"))
        self.assertNotIn("MARK", d.text("log/busy"))


if __name__ == "__main__":
    unittest.main()
