# SPDX-License-Identifier: BSD-2-Clause
"""vexd black-box tests of what keeps tape data whole on real remotes: tape
operations in the remote's numbering (the shipped operation map and the
emulator speaking Linux's), flush failures reported once and translated,
positions past 4 GiB in one file, replies that cannot be framed, stalled
remotes with clients that hang up, and the -t limit.
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import time
import unittest

from orvixtest import SOURCE, prog, wait_until
from vexfix import GIB, MIB, REC, V_ENOSPC, VexdCase, esc, over_both, pattern, read_image

# The shipped map, which the Linux RMT server needs.
OPTAB = os.path.join(SOURCE, "etc", "vexoptab")
# The client's operations and the Linux MTIOCTOP codes they must arrive as.
LINUX = {0: 5, 1: 1, 2: 2, 3: 3, 4: 4, 5: 6, 6: 7, 7: 8}


class LinuxNumbering(VexdCase):
    """The emulator reads Linux's operation numbers; the units' vendor is "linux"."""

    emu_env = {"TAPEEMU_OPS": "linux"}

    def setUp(self):
        super().setUp()
        shutil.copy(OPTAB, self.path("etc/vexoptab"))
        self.unit("l0", os.path.join(self.tapes, "l.img"), vendor="linux")
        self.unit("lc", os.path.join(self.tapes, "l.img"), recsize=REC, optimize="Y",
                  vendor="linux")
        self.unit("s0", os.path.join(self.tapes, "l.img"), vendor="sunos")

    def test_each_operation_arrives_in_linux_numbering(self):
        a, b = pattern(3 * REC, 1), pattern(2 * REC, 2)
        self.image("l.img", [a, b])
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("l0", 0), b"OK\n")
        for op, count in ((5, 1), (3, 1), (4, 1), (1, 1), (2, 1), (7, 1), (6, 1)):
            with self.subTest(op=op):
                self.assertEqual(c.ioctl(op, count), b"OK0\n")
                self.assertEqual(self.ioctls()[-1], esc("I%d\n%d\n" % (LINUX[op], count)))
        # The off-line left the tape at its beginning: the first file is
        # still there, nothing was written over it.
        self.assertEqual(c.read(8 * REC), (b"OK3072\n", a))
        self.assertEqual(c.close(), b"OK\n")
        self.assertTrue(self.wait_log())
        self.assertEqual(read_image(self.img_path()), [a, b, b""])

    def img_path(self):
        return os.path.join(self.tapes, "l.img")

    def test_file_mark_and_rewind_keep_what_was_written(self):
        self.image("l.img", [])
        self.start_vexd()
        a, b = pattern(4 * REC, 3), pattern(2 * REC, 4)
        c = self.client()
        self.assertEqual(c.open("l0", 1), b"OK\n")
        self.assertEqual(c.write(a), b"OK4096\n")
        self.assertEqual(c.ioctl(0, 1), b"OK0\n")
        self.assertEqual(c.write(b), b"OK2048\n")
        self.assertEqual(c.ioctl(5, 1), b"OK0\n")
        self.assertEqual(c.close(), b"OK\n")
        self.assertEqual(self.ioctls(), [esc("I5\n1\n"), esc("I6\n1\n")])
        self.assertTrue(self.wait_log())
        self.assertEqual(read_image(self.img_path()), [a, b])

    def test_close_correction_of_a_read_cache_arrives_as_rewind(self):
        data = pattern(2 * REC + REC // 2)
        self.image("l.img", [data, pattern(REC, 9)])
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("lc", 0), b"OK\n")
        self.assertEqual(c.ioctl(5, 1), b"OK0\n")
        # Refused (half a record) after the drive has read ahead: the client
        # is still at the beginning of the tape, the drive is not.
        self.assertEqual(c.read(4 * REC), (b"ER512\n", b""))
        self.assertEqual(c.close(), b"OK\n")
        self.assertEqual(self.ioctls(), [esc("I6\n1\n"), esc("I6\n1\n")])
        self.assertTrue(self.wait_log())
        self.assertEqual(read_image(self.img_path()), [data, pattern(REC, 9), b""],
                         "no file mark was written")

    def test_unmapped_operation_is_refused_without_traffic(self):
        self.image("l.img", [pattern(REC)])
        self.start_vexd()
        for unit, op, why in (("l0", 9, "no row"), ("l0", -1, "no row"),
                              ("s0", 5, "vendor without a column")):
            with self.subTest(why=why, op=op):
                c = self.client()
                self.assertEqual(c.open(unit, 0), b"OK\n")
                before = len(self.commands())
                self.assertEqual(c.ioctl(op, 1), b"ER22\n")
                self.assertEqual(len(self.commands()), before, "nothing sent")
                self.assertEqual(c.close(), b"OK\n")
        self.assertIn("vexd: map_tape_op: no operation 5 for vendor sunos\n", self.stderr())

    def test_unreadable_map_refuses_every_operation(self):
        self.image("l.img", [pattern(REC)])
        self.write("etc/vexoptab", "zu linux only three\n")
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("l0", 0), b"OK\n")
        self.assertEqual(c.ioctl(5, 1), b"ER22\n")
        self.assertEqual(self.ioctls(), [])
        self.assertIn("vexd: load_op_maps: bad file format\n", self.stderr())

    def test_without_the_map_numbers_pass_unchanged(self):
        # Except for vendor "linux", whose numbering is known to differ.
        os.unlink(self.path("etc/vexoptab"))
        self.image("l.img", [pattern(REC)])
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("s0", 0), b"OK\n")
        self.assertEqual(c.ioctl(6, 1), b"OK0\n")  # Linux's rewind
        self.assertEqual(self.ioctls(), [esc("I6\n1\n")])
        self.assertNotIn("vexoptab", self.stderr())
        self.assertNotIn("no operation map", self.stderr())


class RealRmtNumbering(VexdCase):
    """GNU tar's rmt on a plain file, its tape operations taken by a preloaded shim."""

    def setUp(self):
        super().setUp()
        wrap = self.real_rmt()
        self.data = pattern(2 * REC + REC // 2)
        self.img = self.plain_tape("plain.img", self.data)
        self.unit("r0", self.img, vendor="linux", rmtdir=wrap)
        self.unit("rc", self.img, vendor="linux", rmtdir=wrap, recsize=REC, optimize="Y")
        self.start_vexd()

    def test_client_operations_reach_rmt_in_linux_numbering(self):
        c = self.client()
        self.assertEqual(c.open("r0", 0), b"OK\n")
        for op in (5, 6, 7, 0):
            self.assertEqual(c.ioctl(op, 1)[:2], b"OK")
        self.assertEqual(c.close(), b"OK\n")
        self.assertEqual(self.shim_ops(), ["op 6 count 1", "op 7 count 1", "op 8 count 1",
                                           "op 5 count 1"])

    def test_vextape_status_reads_the_drives_status_from_rmt(self):
        # Through the shim, rmt's status command gets the shim's fixed status;
        # without it, a plain file has none and rmt says why.
        self.unit("p0", self.img, vendor="linux", rmtdir="/usr/sbin")
        r = self.run_prog([prog("vextape"), "r0", "status"], timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        for line in ("File number=3, block number=17.\n",
                     "Tape block size 1024 bytes. Density code 0x25.\n",
                     "General status bits on (81000000):\n EOF ONLINE\n"):
            self.assertIn(line, out)
        self.assertEqual(self.shim_ops(), ["status"])
        r = self.run_prog([prog("vextape"), "p0", "status"], timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.decode(), r"Drive status not available: .*\(error 25: %s\)\.\n$"
                         % re.escape(os.strerror(25)))

    def test_close_correction_reaches_rmt_as_rewind(self):
        c = self.client()
        self.assertEqual(c.open("rc", 0), b"OK\n")
        self.assertEqual(c.ioctl(5, 1)[:2], b"OK")
        self.assertEqual(c.read(4 * REC), (b"ER512\n", b""))
        self.assertEqual(c.close(), b"OK\n")
        self.assertEqual(self.shim_ops(), ["op 6 count 1", "op 6 count 1"])
        with open(self.img, "rb") as f:
            self.assertEqual(f.read(), self.data)


class ReadAheadInAdvance(VexdCase):
    """A read cache that the client has emptied asks the remote for more at once."""

    def setUp(self):
        super().setUp()
        self.data = pattern(3 * MIB + 5 * REC)
        self.image("a.img", [self.data, pattern(REC, 77)])
        self.unit("a0", os.path.join(self.tapes, "a.img"), recsize=REC, optimize="Y")
        self.start_vexd()

    def test_next_read_ahead_goes_out_before_the_next_request(self):
        c = self.client()
        self.assertEqual(c.open("a0", 0), b"OK\n")
        self.assertEqual(c.read(MIB), (b"OK1048576\n", self.data[:MIB]))
        self.assertTrue(wait_until(lambda: len(self.reads()) == 2, 5), self.reads())
        for i in (1, 2):
            self.assertEqual(c.read(MIB), (b"OK1048576\n", self.data[i * MIB:(i + 1) * MIB]))
        # The last read-ahead comes back short: the end of the file, no more asked.
        self.assertEqual(c.read(MIB), (b"OK5120\n", self.data[3 * MIB:]))
        self.assertEqual(c.read(MIB), (b"OK0\n", b""))
        self.assertEqual(self.reads(), [esc("R%d\n" % MIB)] * 4)
        self.assertEqual(c.close(), b"OK\n")
        self.assertTrue(c.at_eof())

    def test_other_requests_take_the_answer_first(self):
        for op, then in ((5, self.data[:REC]), (1, pattern(REC, 77))):
            with self.subTest(op=op):
                before = len(self.reads())
                c = self.client()
                self.assertEqual(c.open("a0", 0), b"OK\n")
                self.assertEqual(c.read(MIB), (b"OK1048576\n", self.data[:MIB]))
                self.assertTrue(wait_until(lambda: len(self.reads()) == before + 2, 5))
                self.assertEqual(c.ioctl(op, 1), b"OK0\n")
                self.assertEqual(c.read(REC), (b"OK1024\n", then))
                self.assertEqual(c.close(), b"OK\n")
                self.assertTrue(c.at_eof())


class FlushFailures(VexdCase):
    """A write cache whose flush the remote refuses (the tape is full)."""

    def setUp(self):
        super().setUp()
        self.write_cache_unit()

    def test_flush_at_a_write_fails_that_write_and_keeps_room(self):
        # Command 2 is the flush before the 897th write: the remote stores
        # 300 records of it and acknowledges them; command 3, the write of
        # the rest, finds the tape full.
        self.faults("2 ack %d\n3 error %d\n" % (300 * REC, V_ENOSPC))
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("w0", 1), b"OK\n")
        data = pattern(897 * REC)
        for i in range(896):
            self.assertEqual(c.write(data[i * REC:(i + 1) * REC]), b"OK1024\n")
        self.assertEqual(c.write(data[896 * REC:]), b"ER28\n", "the remote's ENOSPC, translated")
        self.assertEqual(self.writes(), ["W917504\\n +data 917504", "W610304\\n +data 610304"],
                         "the acknowledged part is not written again")
        # The open goes on uncached, from an empty buffer: a write larger
        # than what was left beside the lost data is taken.
        more = pattern(512 * REC, 7)
        self.assertEqual(c.write(more), b"OK524288\n")
        self.assertEqual(self.writes()[-1], "W524288\\n +data 524288")
        self.assertEqual(c.close(), b"OK\n")
        self.assertTrue(c.at_eof())
        self.assertTrue(self.wait_log())
        self.assertEqual(read_image(self.img), [data[:300 * REC] + more])

    def test_client_lost_inside_the_write_that_fills_the_cache(self):
        # The writes gathered and acknowledged before it go out in a write
        # command of their own first: when the client vanishes half-way
        # through the write that fills the cache, only that write is lost.
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("w0", 1), b"OK\n")
        for i in range(896):
            self.assertEqual(c.write(pattern(REC, i)), b"OK1024\n")
        c.send("WR4096\n", pattern(1000, 9))
        self.assertTrue(wait_until(lambda: self.writes() == ["W917504\\n +data 917504"], 5),
                        self.writes())
        c.drop()
        self.assertTrue(wait_until(lambda: self.session_count() == 0, 5))
        self.assertTrue(self.wait_log())
        self.assertEqual(read_image(self.img),
                         [b"".join(pattern(REC, i) for i in range(896))],
                         "every acknowledged record reached the tape")
        self.assertEqual(self.writes(), ["W917504\\n +data 917504"], "no other write went out")

    def test_flush_before_an_operation_fails_the_operation(self):
        self.faults("2 error %d\n" % V_ENOSPC)
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("w0", 1), b"OK\n")
        self.assertEqual(c.write(pattern(4 * REC)), b"OK4096\n")
        self.assertEqual(c.ioctl(0, 1), b"ER28\n")
        after = pattern(2 * REC, 3)
        self.assertEqual(c.write(after), b"OK2048\n")
        self.assertEqual(c.close(), b"OK\n")
        self.assertTrue(c.at_eof())
        self.assertEqual(self.commands()[1:], [
            "W4096\\n +data 4096", "W2048\\n +data 2048", esc("C%s\n" % self.img)],
            "the file mark was not written")
        self.assertTrue(self.wait_log())
        self.assertEqual(read_image(self.img), [after])

    def test_flush_at_close_is_its_one_reply(self):
        self.faults("2 ack %d\n3 error %d\n" % (REC, V_ENOSPC))
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("w0", 1), b"OK\n")
        data = pattern(3 * REC)
        self.assertEqual(c.write(data), b"OK3072\n")
        c.send("CL\n")
        self.assertEqual(c.reply(), b"ER28\n")
        self.assertTrue(c.at_eof(), "exactly one reply, then the session ends")
        self.assertEqual(self.commands()[1:], [
            "W3072\\n +data 3072", "W2048\\n +data 2048", esc("C%s\n" % self.img)])
        self.assertTrue(self.wait_log())
        self.assertEqual(read_image(self.img), [data[:REC]])


def check_stream(case, data, at):
    """The endless tape's words at both ends of a piece read at offset `at`."""
    case.assertEqual(struct.unpack_from("<Q", data, 0)[0], at)
    case.assertEqual(struct.unpack_from("<Q", data, len(data) - 8)[0], at + len(data) - 8)


class EndlessTape(VexdCase):
    """A remote serving an endless generated file: 5 GiB read in one file."""

    emu_env = {"TAPEEMU_ENDLESS": "1"}

    def setUp(self):
        super().setUp()
        self.unit("e0", "/endless", vendor="tvend")
        self.unit("ec", "/endless", vendor="tvend", recsize=64 * REC, optimize="Y")

    def read_far(self, unit):
        self.start_vexd(debug=None)
        c = self.client()
        c.s.settimeout(60)
        self.assertEqual(c.open(unit, 0), b"OK\n")
        total = 5 * GIB
        buf = bytearray(MIB)
        at = 0
        while at < total:
            r = c.read_into(MIB, buf)
            if r != b"OK1048576\n":
                self.fail("read at %d: %r" % (at, r))
            if at % (64 * MIB) == 0 or at + MIB >= total:
                check_stream(self, buf, at)
            at += MIB
        # Past 4 GiB the positions still count on: a back space file goes
        # to the beginning of the file and reading starts there again.
        self.assertEqual(c.ioctl(2, 1), b"OK0\n")
        self.assertEqual(c.read_into(MIB, buf), b"OK1048576\n")
        check_stream(self, buf, 0)
        self.assertEqual(c.close(), b"OK\n")
        self.assertTrue(c.at_eof())
        self.assertNotIn("runtime error", self.read("dev/syscon"))

    def test_uncached_read_past_4_gib(self):
        self.read_far("e0")

    def test_cached_read_past_4_gib(self):
        self.read_far("ec")


@over_both
class UnframedReplies(VexdCase):
    """A remote that announces more data than can be taken."""

    def setUp(self):
        super().setUp()
        self.image("f.img", [pattern(64 * REC)])
        self.unit("f0", os.path.join(self.tapes, "f.img"))
        self.unit("fc", os.path.join(self.tapes, "f.img"), recsize=REC, optimize="Y")

    def test_announcing_more_than_fits_ends_the_session_with_5(self):
        for unit, fault in (("f0", "2 rawdata A2000000\\n 100\n"),
                            ("fc", "2 rawdata A%d\\n 100\n" % (MIB + REC))):
            with self.subTest(unit=unit):
                self.faults(fault)
                if not self.connectable():
                    self.start_vexd()
                c = self.client()
                self.assertEqual(c.open(unit, 0), b"OK\n")
                t0 = time.monotonic()
                self.assertEqual(c.read(REC), (b"ER5\n", b""))
                self.assertTrue(c.at_eof(5), "the session ends at once")
                self.assertLess(time.monotonic() - t0, 5)
                self.assertTrue(wait_until(lambda: self.session_count() == 0, 5))
                self.assertIn("vexd: NOTICE: reply from RMT cannot be framed, link closed\n",
                              self.stderr())


@over_both
class StalledRemote(VexdCase):
    """A remote that stops answering in the middle of a reply."""

    def setUp(self):
        super().setUp()
        self.image("s.img", [pattern(64 * REC)])
        self.unit("s0", os.path.join(self.tapes, "s.img"))
        self.unit("sw", os.path.join(self.tapes, "s.img"), recsize=REC, optimize="Y")

    def test_client_hanging_up_ends_the_session(self):
        for unit, mode, fault, req in (
                ("s0", 0, "2 stall A1024\\n\n", "RD1024\n"),
                ("s0", 0, "2 stall E5\n", "RD1024\n"),
                ("sw", 1, "2 stall\n", "CL\n")):
            with self.subTest(unit=unit, fault=fault):
                self.faults(fault)
                if os.path.exists(self.tapelog):
                    os.unlink(self.tapelog)
                if not self.connectable():
                    self.start_vexd()
                c = self.client()
                self.assertEqual(c.open(unit, mode), b"OK\n")
                if mode == 1:
                    self.assertEqual(c.write(pattern(2 * REC)), b"OK2048\n")
                c.send(req)
                self.assertTrue(wait_until(lambda: len(self.commands()) >= 2, 5))
                time.sleep(0.3)
                self.assertEqual(self.session_count(), 1, "the session waits for the remote")
                c.drop()
                self.assertTrue(wait_until(lambda: self.session_count() == 0, 5),
                                "the session ended when its client hung up")
                self.assertTrue(self.wait_log(), "the remote's link was closed")

    def test_time_limit_on_a_wait_counts_the_link_as_lost(self):
        self.faults("2 stall A10\n")
        self.start_vexd("-t", "2")
        c = self.client()
        self.assertEqual(c.open("s0", 0), b"OK\n")
        t0 = time.monotonic()
        self.assertEqual(c.read(REC), (b"ER134\n", b""))
        waited = time.monotonic() - t0
        self.assertGreaterEqual(waited, 1.9)
        self.assertLess(waited, 10)
        self.assertTrue(c.at_eof())
        self.assertIn("vexd: NOTICE: no answer from RMT within 2 seconds\n", self.stderr())
        self.assertIn("vexd: NOTICE: connection w/ RMT was broken\n", self.stderr())

    def test_time_limit_leaves_a_slow_but_steady_remote_alone(self):
        self.start_vexd("-t", "5")
        c = self.client()
        self.assertEqual(c.open("s0", 0), b"OK\n")
        self.assertEqual(c.read(4 * REC), (b"OK4096\n", pattern(4 * REC)))
        self.assertEqual(c.close(), b"OK\n")

    def test_bad_time_limit_refuses_the_start(self):
        for value in ("0", "-3", "x", "86401"):
            with self.subTest(t=value):
                r = self.run_prog([prog("vexd"), "-d", "1", "-t", value], env=self.env)
                self.assertEqual(r.returncode, 1)
                self.assertIn(b"vexd: main: -t wants a number of seconds from 1 to 86400\n",
                              r.stderr)


class SilentRemoteShell(VexdCase):
    """A remote shell service that takes the connection and never answers."""

    def setUp(self):
        super().setUp()
        self.silent = socket.socket()
        self.silent.bind(("127.0.0.1", 0))
        self.silent.listen(8)
        self.addCleanup(self.silent.close)
        self.write("etc/services", "shell\t%d/tcp\tcmd\n" % self.silent.getsockname()[1])
        self.unit("q0", self.image("q.img", [pattern(REC)]))

    def call_under_way(self):
        """Waits for the daemon's call to reach the service; the accepted link."""
        self.silent.settimeout(10)
        link, _ = self.silent.accept()
        self.addCleanup(link.close)
        return link

    def test_time_limit_covers_the_remote_shell_call(self):
        self.start_vexd("-t", "2")
        c = self.client()
        t0 = time.monotonic()
        self.assertEqual(c.open("q0", 0), b"ER134\n")
        waited = time.monotonic() - t0
        self.assertGreaterEqual(waited, 1.9)
        self.assertLess(waited, 10)
        self.assertTrue(c.at_eof())
        self.assertIn("vexd: NOTICE: no answer from RMT within 2 seconds\n", self.stderr())
        self.assertTrue(wait_until(lambda: self.session_count() == 0, 5))

    def test_client_hanging_up_during_the_call_ends_the_session(self):
        self.start_vexd()
        c = self.client()
        c.send("OPq0\n0\n")
        self.call_under_way()
        time.sleep(0.3)
        self.assertEqual(self.session_count(), 1, "the session waits for the remote shell")
        c.drop()
        self.assertTrue(wait_until(lambda: self.session_count() == 0, 5),
                        "the session ended when its client hung up")


if __name__ == "__main__":
    unittest.main()
