# SPDX-License-Identifier: BSD-2-Clause
"""annald takes every waiting datagram at each wake-up and writes each file
once per round: the lines it writes are the same, file by file and line by
line, as when every message arrives on its own."""
import fcntl
import os
import re
import socket
import struct
import termios
import unittest

import orvixtest
from annaldfix import AnnaldCase

# Messages of one segment: mixed priorities, facilities that reach different
# files, runs of repeats of several lengths, long and short texts.
def segment(seg):
    msgs = []
    for i in range(240):
        pri = (13, 14, 19, 16 + 3, 8 + 6, 38, 22)[i % 7]
        stamp = f"Mar  {1 + seg} 10:{i // 60:02d}:{i % 60:02d}"
        if i % 17 in (3, 4, 5, 6):
            text = f"run{seg}-{i // 17}: same again"         # a run of four
        elif i % 23 in (7, 8):
            text = f"pair{seg}-{i // 23}: twice"              # a run of two
        else:
            text = f"m{seg}-{i:03d}: " + "word " * (i % 13)
        msgs.append(f"<{pri}>{stamp} {text}".encode())
    return msgs


CONF = ("*.debug\t{root}/log/all\n"
        "user.info;mail.none\t{root}/log/user\n"
        "mail.err\t{root}/log/mail\n"
        "*.debug;user.none\t{root}/log/notuser\n")
FILES = ("all", "user", "mail", "notuser")
OWN_STAMP = re.compile(rb"(?m)^[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8}( \S+ annald:)")


class Identity(AnnaldCase):
    def run_stream(self, sub, one_at_a_time):
        """Sends three segments with a SIGHUP after each; the files' bytes."""
        d = self.logroot(sub)
        d.conf(CONF)
        for f in FILES:
            d.write("log/" + f, "")
        d.start("-m0")
        tx = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(tx.close)
        tx.connect(d.sock)
        for seg in range(3):
            for m in segment(seg):
                tx.send(m)
                if one_at_a_time:
                    # The daemon has taken it once nothing sent is left queued.
                    self.assertTrue(orvixtest.wait_until(lambda: outq(tx) == 0, 10, step=0.0005))
            tx.send(f"<13>Apr  1 00:00:0{seg} sync-{seg}".encode())
            d.wait_text("log/all", f"sync-{seg}", timeout=30)
            d.hup()
        out = {}
        for f in FILES:
            with open(d.path("log/" + f), "rb") as fh:
                # The daemon's own lines carry the current time.
                out[f] = OWN_STAMP.sub(rb"STAMP\1", fh.read())
        return d, out

    def test_batched_output_matches_one_at_a_time(self):
        _, ref = self.run_stream("single", True)
        d, got = self.run_stream("burst", False)
        for f in FILES:
            with self.subTest(file=f):
                self.assertEqual(got[f].split(b"\n"), ref[f].split(b"\n"))
        self.assertGreater(ref["all"].count(b"last message repeated 3 times"), 30)
        self.assertEqual(ref["all"].count(b"annald:<5.6> restart"), 4)
        # The burst really came in rounds of several messages.
        rounds = d.debug_out().count("got a message")
        self.assertLess(rounds, 3 * 240 / 2, "no round took more than one message")


def outq(s):
    """Bytes sent on s that the receiver has not yet taken."""
    return struct.unpack("i", fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


if __name__ == "__main__":
    unittest.main()
