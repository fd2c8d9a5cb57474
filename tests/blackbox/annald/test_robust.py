"""annald under hostile or unlucky conditions: signals in the middle of a
burst, outputs and inputs that never drain or never end, floods that would
fork without limit, links planted where the daemon writes, senders that loop
or fold into each other, a full disk, unreadable configurations and a second
daemon."""
import os
import re
import signal
import unittest

import orvixtest
from annaldfix import AnnaldCase, MYHOST, line

TOKEN = re.compile(r"tok-[\w-]+")


def tokens(text):
    return TOKEN.findall(text)


class Signals(AnnaldCase):
    def test_messages_sent_after_a_sighup_follow_the_new_configuration(self):
        d = self.d
        d.conf("*.debug\t{root}/log/r0\n")
        d.start()
        for r in range(1, 6):
            # Keep the daemon busy, then re-configure in the middle of the burst.
            for i in range(100):
                d.send(f"<13>busy-{r}-{i:03d}")
            d.conf(f"*.debug\t{{root}}/log/r{r}\n")
            os.kill(d.pid, signal.SIGHUP)
            for i in range(20):
                d.send(f"<13>tok-after-{r}-{i:02d}")
            d.wait_text(f"log/r{r}", f"tok-after-{r}-19")
            with self.subTest(round=r):
                self.assertEqual(tokens(d.text(f"log/r{r}")),
                                 [f"tok-after-{r}-{i:02d}" for i in range(20)])
                self.assertNotIn(f"tok-after-{r}-", d.text(f"log/r{r - 1}"))


if __name__ == "__main__":
    unittest.main()
