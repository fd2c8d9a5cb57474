# SPDX-License-Identifier: BSD-2-Clause
"""annald's input channels are waited on whatever their descriptor numbers:
a daemon started with many descriptors already open hears every channel."""
import os
import unittest

from annaldfix import AnnaldCase, line


class HighDescriptors(AnnaldCase):
    def test_30_descriptors_open_at_start_and_every_channel_heard(self):
        held = [os.open(os.devnull, os.O_RDONLY) for _ in range(30)]
        self.addCleanup(lambda: [os.close(fd) for fd in held])
        self.d.conf("*.debug\t{root}/log/all\n")
        self.d.start("-m0", pass_fds=held)
        # The daemon's own descriptors all lie above the 30 it was given.
        fds = [int(n) for n in os.listdir(f"/proc/{self.d.pid}/fd")]
        self.assertGreaterEqual(len([fd for fd in fds if fd > 32]), 3, fds)
        self.d.send("<13>Jan  2 03:04:05 local: over the local socket")
        self.d.send_udp("<13>Jan  2 03:04:06 far: over udp")
        self.d.kern("<3>kernel: over the kernel channel\n")
        for text in ("over the local socket", "over udp", "over the kernel channel"):
            self.d.wait_text("log/all", text)
        t = self.d.text("log/all")
        self.assertRegex(t, line("local:<1.5> over the local socket", stamp="Jan  2 03:04:05"))
        self.assertRegex(t, line("orvix:<0.3> kernel: over the kernel channel"))
        self.assertRegex(t, r"(?m)^Jan  2 03:04:06 \S+ far:<1\.5> over udp$")


if __name__ == "__main__":
    unittest.main()
