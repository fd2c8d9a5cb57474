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


def cpu_seconds(pid):
    """User and system time a process has used so far, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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



class KernelChannel(AnnaldCase):
    def test_the_last_writer_leaving_costs_nothing_and_the_next_is_logged(self):
        d = self.d
        d.conf("kern.debug\t{root}/log/kern\n")
        d.start()
        fifo = d.path("dev/error")
        w = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        os.write(w, b"<6>tok-first writer\n")
        d.wait_text("log/kern", "tok-first")
        # Now nobody but the daemon has the FIFO open for writing.
        os.close(w)
        os.close(d.kernfd)
        d.kernfd = os.open("/dev/null", os.O_RDONLY)
        before = cpu_seconds(d.pid)
        trace = len(d.debug_out())
        orvixtest.wait_until(lambda: False, 1.0)
        self.assertLess(cpu_seconds(d.pid) - before, 0.2)
        self.assertLess(len(d.debug_out()) - trace, 2000)
        w = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, w)
        os.write(w, b"<6>tok-second writer\n")
        d.wait_text("log/kern", "tok-second")
        self.assertEqual(tokens(d.text("log/kern")), ["tok-first", "tok-second"])


if __name__ == "__main__":
    unittest.main()
