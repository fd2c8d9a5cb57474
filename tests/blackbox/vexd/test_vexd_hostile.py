# SPDX-License-Identifier: BSD-2-Clause
"""vexd black-box tests against a hostile member of the tape group, a
misbehaving tape host and an administrator's ordinary mistakes: answers that
cannot be framed, requests before an open, one user holding every session,
the operation map missing or broken, tables that never answer, the socket's
directory, ended sessions and programs left unreaped, the remote shell
program kept in its own group with a clean environment and a filtered error
output, the close correction far into a file, gathered writes of a client
lost in the write that fills the cache, and floods of malformed requests.
"""
import os
import shutil
import socket
import stat
import subprocess
import time

from orvixtest import SOURCE, is_root, prog, wait_until
from vexfix import MIB, REC, V_ENOSPC, Client, VexdCase, esc, over_both, pattern, read_image

OPTAB = os.path.join(SOURCE, "etc", "vexoptab")


@over_both
class AnswersThatCannotBeFramed(VexdCase):
    """Every answer the link cannot frame ends the session with 5."""

    def setUp(self):
        super().setUp()
        self.img = self.image("w.img", [])
        self.unit("w0", self.img)
        self.start_vexd()

    def test_no_later_answer_is_taken_for_the_next_request(self):
        # Each fault is followed by the remote's refusal of the next
        # command (E28, tape full), which must never reach the client as
        # the answer of a later write.
        long_line = "A" + "0" * 62 + "1024\\n"
        cases = (("too long a line", "2 raw %s\n" % long_line),
                 ("another status letter", "2 raw X1024\\n\n"),
                 ("a NUL in the answer", "2 raw A\\0\\n\n"),
                 ("more acknowledged than sent", "2 ack 2048\n"))
        for name, fault in cases:
            with self.subTest(name):
                self.faults(fault + "3 error %d\n" % V_ENOSPC)
                c = self.client()
                self.assertEqual(c.open("w0", 1), b"OK\n")
                self.assertEqual(c.write(pattern(REC)), b"ER5\n")
                self.assertTrue(c.at_eof(5), "the session ends at once")
                self.assertTrue(wait_until(lambda: self.session_count() == 0, 5))
                self.assertIn("vexd: NOTICE: reply from RMT cannot be framed, link closed\n",
                              self.stderr())
                self.assertEqual(self.writes()[-1:], ["W1024\\n +data 1024"])
                c.drop()
