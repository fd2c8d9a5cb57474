# SPDX-License-Identifier: BSD-2-Clause
"""vexd black-box tests of the record cache: read-ahead sizes, sliding and
refilling, end of file, gathered writes and their flush, the corrections
before tape operations, close repositioning, and a lost client.

The unit has fixed 1024-byte records and allows the cache; the daemon's
buffer is 1 MiB unless a case says otherwise, so one read-ahead asks for at
most 1024 records.
"""
import os
import time
import unittest

from orvixtest import cpu_seconds, prog, wait_until
from vexfix import MIB, REC, V_EIO, VexdCase, esc, over_both, pattern, read_image


@over_both
class ReadCache(VexdCase):

    def setUp(self):
        super().setUp()
        self.unit("c0", os.path.join(self.tapes, "c0.img"), recsize=REC, optimize="Y")

    def tape(self, *files):
        self.img = self.image("c0.img", list(files))

    def test_read_ahead_fills_the_buffer_in_whole_records(self):
        for args, ask in (([], MIB), (["-c", "1500000"], 1464 * REC), (["-c", "4194304"], 4 * MIB)):
            with self.subTest(c=args):
                self.tape(pattern(5 * MIB))
                p = self.start_vexd(*args)
                c = self.client()
                self.assertEqual(c.open("c0", 0), b"OK\n")
                self.assertEqual(c.read(REC), (b"OK1024\n", pattern(REC)))
                self.assertEqual(self.reads()[-1], esc("R%d\n" % ask))
                self.assertEqual(c.read(3 * REC), (b"OK3072\n", pattern(4 * REC)[REC:]))
                self.assertEqual(len(self.reads()), 1, "answered from memory")
                c.drop()
                os.killpg(p.pid, 15)
                wait_until(lambda: not self.vexd_pids())
                os.unlink(self.tapelog)

    def test_two_and_a_half_records(self):
        data = pattern(2 * REC + REC // 2)
        self.tape(data)
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        self.assertEqual(c.read(REC), (b"OK1024\n", data[:REC]))
        self.assertEqual(c.read(REC), (b"OK1024\n", data[REC:2 * REC]))
        # The half record left is not a whole record.
        self.assertEqual(c.read(REC), (b"ER512\n", b""))
        self.assertEqual(self.reads(), [esc("R%d\n" % MIB)], "no refill after a short read-ahead")

    def test_short_read_ahead_then_end_of_file(self):
        data = pattern(3 * REC)
        self.tape(data, pattern(REC, 99))
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        self.assertEqual(c.read(REC), (b"OK1024\n", data[:REC]))
        # More than is left is answered with what is left, without a refill.
        self.assertEqual(c.read(4 * REC), (b"OK2048\n", data[REC:]))
        self.assertEqual(c.read(REC), (b"OK0\n", b""))
        self.assertEqual(c.read(REC), (b"ER6\n", b""))
        self.assertEqual(self.reads(), [esc("R%d\n" % MIB)])

    def test_empty_read_ahead(self):
        self.tape(b"", pattern(REC))
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        self.assertEqual(c.read(REC), (b"OK0\n", b""))
        self.assertEqual(c.read(REC), (b"ER6\n", b""))
        self.assertEqual(self.reads(), [esc("R%d\n" % MIB)])

    def test_slide_and_refill_keep_the_data_in_order(self):
        data = pattern(MIB + MIB // 2)
        self.tape(data)
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        got = b"".join(c.read(REC)[1] for _ in range(1023))
        # One record is left: a read of two slides it to the front and reads
        # ahead as many records as the rest of the buffer holds.
        r, more = c.read(2 * REC)
        self.assertEqual(r, b"OK2048\n")
        got += more
        self.assertEqual(self.reads(), [esc("R%d\n" % MIB), esc("R%d\n" % (MIB - REC))])
        while True:
            r, more = c.read(8 * REC)
            if r != b"OK8192\n":
                break
            got += more
        self.assertEqual(r, b"OK%d\n" % (len(data) - len(got)) if len(got) < len(data)
                         else b"OK0\n")
        got += more
        self.assertEqual(got, data)
        self.assertEqual(len(self.reads()), 2)

    def test_full_read_of_a_multi_file_tape(self):
        files = [pattern(5 * REC, 1), pattern(2000 * REC, 2), pattern(3 * REC, 3)]
        self.tape(*files)
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        for i, want in enumerate(files):
            with self.subTest(file=i):
                got = b""
                while True:
                    r, d = c.read(4 * REC)
                    self.assertTrue(r.startswith(b"OK"), r)
                    if not d:
                        break
                    got += d
                self.assertEqual(got, want)
                self.assertEqual(c.read(REC), (b"ER6\n", b""))
                self.assertEqual(c.ioctl(1, 1), b"OK0\n")
        self.assertEqual(c.close(), b"OK\n")

    def test_tape_operations_prepare_the_cache(self):
        # The client first spaces to the third file of the tape, whose data
        # is shorter than one read-ahead, so the drive ends at its end of
        # file.  Commands: 1 open, 2 the spacing, 3 the read-ahead, then the
        # correction (if any) and the client's operation.
        data = pattern(3 * REC)
        # (case, read first, op, count, faults, corrections, op sent, reply)
        cases = (
            ("fsf 0", True, 1, 0, "", [], True, b"OK0\n"),
            ("fsf, drive at eof", True, 1, 1, "", [esc("I2\n1\n")], True, b"OK0\n"),
            ("rewind", True, 5, 1, "", [], True, b"OK0\n"),
            ("nop", True, 7, 1, "", [], True, b"OK0\n"),
            ("weof on read-only", True, 0, 1, "", [], False, b"ER512\n"),
            ("fsr while caching", True, 3, 1, "", [], False, b"ER22\n"),
            ("bsr while caching", True, 4, 1, "", [], False, b"ER22\n"),
            ("op 9 while caching", True, 9, 1, "", [], False, b"ER22\n"),
            ("bsf, drive at eof", True, 2, 1, "", [esc("I2\n1\n")], True, b"OK0\n"),
            ("bsf at beginning of file", False, 2, 1, "", [], True, b"OK0\n"),
            ("bsf correction answered EIO", True, 2, 1, "4 error 5\n", [esc("I2\n1\n")],
             False, b"ER512\n"),
            ("bsf correction refused, its number translated", True, 2, 1, "4 error 122\n",
             [esc("I2\n1\n")], False, b"ER22\n"),
        )
        self.start_vexd()
        for name, read_first, op, count, faults, between, sent, want in cases:
            with self.subTest(case=name):
                if os.path.exists(self.tapelog):
                    os.unlink(self.tapelog)
                self.faults(faults)
                self.tape(pattern(REC, 1), pattern(REC, 2), data, pattern(REC, 4))
                c = self.client()
                self.assertEqual(c.open("c0", 0), b"OK\n")
                self.assertEqual(c.ioctl(1, 2), b"OK0\n")
                skip = 2
                if read_first:
                    self.assertEqual(c.read(REC), (b"OK1024\n", data[:REC]))
                    skip = 3
                self.assertEqual(c.ioctl(op, count), want)
                op_cmd = [esc("I%d\n%d\n" % (op, count))] if sent else []
                self.assertEqual(self.commands()[skip:], between + op_cmd)
                if name == "weof on read-only":
                    self.assertIn("vexd: INTERNAL ERROR: ioctl-O_RDONLY conflict\n",
                                  self.stderr())
                c.drop()
                self.assertTrue(self.wait_log())

    def test_close_moves_the_drive_back_to_the_beginning_of_file(self):
        # The client's only read was refused (half a record), so it is still
        # at the beginning of the file while the drive has read ahead: one
        # back space file before the close.  At the first file it reaches
        # the beginning of the tape, and EIO counts as done.
        self.tape(pattern(2 * REC + REC // 2))
        self.emu_env = {"TAPEEMU_VENDOR_OFFSET": "0"}
        self.start_standin()
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        self.assertEqual(c.read(4 * REC), (b"ER512\n", b""))
        self.assertEqual(c.close(), b"OK\n")
        self.assertTrue(c.at_eof())
        self.assertEqual(self.commands()[1:], [
            esc("R%d\n" % MIB), esc("I2\n1\n"), esc("C%s\n" % self.img)])

    def test_close_repositioning_step_failure_is_the_one_reply_of_the_close(self):
        self.tape(pattern(2 * REC + REC // 2))
        self.faults("3 error 122\n")
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        self.assertEqual(c.read(4 * REC), (b"ER512\n", b""))
        # The close still reaches the remote, and ends the session.
        c.send("CL\n")
        self.assertEqual(c.reply(), b"ER512\n")
        self.assertTrue(c.at_eof())
        self.assertEqual(self.commands()[1:], [
            esc("R%d\n" % MIB), esc("I2\n1\n"), esc("C%s\n" % self.img)])

    def test_close_after_reading_inside_the_file_sends_nothing_more(self):
        self.tape(pattern(20 * REC))
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        self.assertEqual(c.read(REC)[0], b"OK1024\n")
        self.assertEqual(c.close(), b"OK\n")
        self.assertEqual(self.commands()[1:], [esc("R%d\n" % MIB), esc("C%s\n" % self.img)])

    def test_middle_file_reset_on_a_no_rewind_unit(self):
        self.unit("c0n", os.path.join(self.tapes, "c0.img"), recsize=REC, optimize="Y")
        data = pattern(20 * REC)
        self.tape(data)
        self.emu_env = {"TAPEEMU_VENDOR_OFFSET": "0"}
        self.start_standin()
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("c0n", 0), b"OK\n")
        self.assertEqual(c.read(2 * REC), (b"OK2048\n", data[:2 * REC]))
        self.assertEqual(c.ioctl(7, 3), b"OK0\n")
        self.assertEqual(c.close(), b"OK\n")
        self.assertEqual(self.commands()[1:], [
            esc("R%d\n" % MIB), esc("I7\n3\n"), esc("I2\n1\n"), esc("R2048\n"),
            esc("I7\n3\n"), esc("C%s\n" % self.img)])
        self.assertIn("\nvexd: WARNING: close: unit c0n may not be left in the proper\n"
                      "position if the tape was not opened at Beginning-Of-File.\n\n",
                      self.stderr())
        self.assertIn("performed a middle file reset", self.stdout())

    def test_failed_fill_reports_and_goes_on_uncached(self):
        data = pattern(8 * REC)
        self.tape(data)
        self.faults("2 error 105\n")
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        self.assertEqual(c.read(REC), (b"ER5\n", b""), "the remote's EIO, translated")
        self.assertEqual(c.read(REC), (b"OK1024\n", data[:REC]))
        self.assertEqual(self.reads(), [esc("R%d\n" % MIB), esc("R1024\n")])

    def test_read_ahead_announcing_too_much_is_refused(self):
        self.tape(pattern(8 * REC))
        self.faults("2 rawdata A%d\\n %d\n" % (MIB + REC, MIB + REC))
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        self.assertEqual(c.read(REC), (b"ER5\n", b""))

    def test_whole_buffer_reads_and_the_requests_between_them(self):
        # Reads of a whole buffer are handed the read-ahead as the remote
        # sent it; a smaller read, a status and a tape operation coming while
        # the next read-ahead waits find its bytes in their places.
        first, second = pattern(3 * MIB + 5 * REC, 1), pattern(2 * REC, 2)
        self.tape(first, second)
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        self.assertEqual(c.read(MIB), (b"OK%d\n" % MIB, first[:MIB]))
        self.assertEqual(c.read(MIB), (b"OK%d\n" % MIB, first[MIB:2 * MIB]))
        c.send("ST\n")
        head = c.reply()
        self.assertTrue(head.startswith(b"OK"), head)
        self.assertIn(b"pos %d\n" % (2 * MIB), c.recv_exact(int(head[2:])))
        self.assertEqual(c.read(REC), (b"OK1024\n", first[2 * MIB:2 * MIB + REC]))
        self.assertEqual(c.read(MIB - REC), (b"OK%d\n" % (MIB - REC), first[2 * MIB + REC:3 * MIB]))
        self.assertEqual(c.read(MIB), (b"OK%d\n" % (5 * REC), first[3 * MIB:]))
        self.assertEqual(c.read(MIB), (b"OK0\n", b""))
        self.assertEqual(c.ioctl(1, 1), b"OK0\n")
        self.assertEqual(c.read(MIB), (b"OK%d\n" % (2 * REC), second))
        self.assertEqual(c.close(), b"OK\n")

    def test_an_idle_session_sleeps(self):
        self.tape(pattern(4 * MIB))
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("c0", 0), b"OK\n")
        self.assertEqual(c.read(MIB)[0], b"OK%d\n" % MIB)
        session = self.sessions()
        self.assertEqual(len(session), 1)
        before = cpu_seconds(session[0])
        time.sleep(1)
        self.assertLess(cpu_seconds(session[0]) - before, 0.2, "waits poll only briefly")
        self.assertEqual(c.close(), b"OK\n")


@over_both
class WriteCache(VexdCase):

    def setUp(self):
        super().setUp()
        self.write_cache_unit()

    def test_gathered_until_seven_eighths_then_one_write(self):
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("w0", 1), b"OK\n")
        data = pattern(900 * REC)
        for i in range(896):
            self.assertEqual(c.write(data[i * REC:(i + 1) * REC]), b"OK1024\n")
        self.assertEqual(self.writes(), [], "exactly seven eighths is not full")
        self.assertEqual(c.write(data[896 * REC:897 * REC]), b"OK1024\n")
        # Before the write that fills the cache is taken, the writes
        # gathered before it are written out and answered; it starts the
        # cache anew.
        self.assertTrue(wait_until(lambda: self.writes() == ["W917504\\n +data 917504"]),
                        self.writes())
        self.assertEqual(c.write(data[897 * REC:]), b"OK3072\n")
        self.assertEqual(c.close(), b"OK\n")
        self.assertEqual(self.writes(), ["W917504\\n +data 917504", "W4096\\n +data 4096"])
        self.assertTrue(self.wait_log())
        self.assertEqual(read_image(self.img), [data])

    def test_flush_in_parts(self):
        self.faults("2 ack 1024\n3 ack 1024\n")
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("w0", 1), b"OK\n")
        data = pattern(4 * REC)
        self.assertEqual(c.write(data), b"OK4096\n")
        self.assertEqual(c.close(), b"OK\n")
        self.assertEqual(self.writes(), ["W4096\\n +data 4096", "W3072\\n +data 3072",
                                         "W2048\\n +data 2048"])
        self.assertTrue(self.wait_log())
        self.assertEqual(read_image(self.img), [data])

    def test_failed_flush_at_close_is_the_one_reply_of_the_close(self):
        for fault, want in (("2 ack 8192\n", b"ER5\n"), ("2 ack 0\n", b"ER5\n"),
                            ("2 raw Q\\n", b"ER5\n"), ("2 error 128\n", b"ER28\n")):
            with self.subTest(fault=fault):
                self.faults(fault)
                self.start_vexd() if not self.connectable() else None
                c = self.client()
                self.assertEqual(c.open("w0", 1), b"OK\n")
                self.assertEqual(c.write(pattern(2 * REC)), b"OK2048\n")
                c.send("CL\n")
                self.assertEqual(c.reply(), want)
                # The remote device is closed all the same, which ends the session.
                self.assertTrue(c.at_eof())

    def test_vextape_reports_a_failed_flush_at_close_once(self):
        # The close of a write cache whose flush the remote refuses (tape
        # full) is one reply, which vextape reports in one line and exits 1.
        self.faults("2 error 128\n")
        self.start_vexd()
        src = self.path("two.bin")
        with open(src, "wb") as f:
            f.write(pattern(2 * REC))
        with open(src, "rb") as f:
            r = self.run_prog([prog("vextape"), "-b", str(REC), "w0", "write"], stdin=f,
                              timeout=30)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, b"vextape: close: error 28: %s\n" %
                         os.strerror(28).encode())

    def test_tape_operation_flushes_first(self):
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("w0", 1), b"OK\n")
        a, b = pattern(2 * REC, 1), pattern(REC, 2)
        self.assertEqual(c.write(a), b"OK2048\n")
        self.assertEqual(c.ioctl(0, 1), b"OK0\n")
        self.assertEqual(c.write(b), b"OK1024\n")
        self.assertEqual(c.close(), b"OK\n")
        self.assertEqual(self.commands()[1:], [
            "W2048\\n +data 2048", esc("I0\n1\n"), "W1024\\n +data 1024", esc("C%s\n" % self.img)])
        self.assertTrue(self.wait_log())
        self.assertEqual(read_image(self.img), [a, b])

    def test_failed_flush_before_operation_discards_and_refuses(self):
        self.faults("2 error 128\n")
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("w0", 1), b"OK\n")
        self.assertEqual(c.write(pattern(REC)), b"OK1024\n")
        self.assertEqual(c.ioctl(0, 1), b"ER28\n")
        self.assertEqual(c.close(), b"OK\n", "nothing left to flush")
        self.assertEqual(self.commands()[1:], ["W1024\\n +data 1024", esc("C%s\n" % self.img)])

    def test_lost_client_writes_the_gathered_data(self):
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("w0", 1), b"OK\n")
        data = pattern(3 * REC)
        for i in range(3):
            self.assertEqual(c.write(data[i * REC:(i + 1) * REC]), b"OK1024\n")
        c.drop()
        self.assertTrue(self.wait_log())
        cmds = self.commands()
        self.assertEqual(cmds[1:3], ["W3072\\n +data 3072", esc("C<dummy_name>\n")])
        self.assertEqual(read_image(self.img), [data])

    def test_read_write_open_is_not_cached(self):
        self.start_vexd()
        c = self.client()
        self.assertEqual(c.open("w0", 2), b"OK\n")
        self.assertEqual(c.write(pattern(REC)), b"OK1024\n")
        self.assertEqual(self.writes(), ["W1024\\n +data 1024"])


if __name__ == "__main__":
    unittest.main()
