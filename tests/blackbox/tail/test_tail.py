# SPDX-License-Identifier: BSD-2-Clause
"""Black-box tests of tail.

The built program runs on regular files, pipes on standard input, named FIFOs
and a terminal, in a scratch directory.  Output is compared byte for byte;
follow mode is watched with bounded waits and the process is killed at
teardown.
"""
import os
import pty
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "lib"))
import orvixtest  # noqa: E402

USAGE = ("UX:tail: ERROR: Incorrect usage\n"
         "UX:tail: TO FIX: Usage:\ttail [+/-[n][lbc][f]] [file]\n"
         "\t\t\ttail [+/-[n][l][r|f]] [file]\n")
WINDOW = 40960


def lines(a, b):
    """Lines "a\\n" .. "b\\n" (inclusive) as bytes."""
    return b"".join(b"%d\n" % i for i in range(a, b + 1))


NUMS = lines(1, 20)
BIG = b"".join(b"%07d\n" % i for i in range(20000))  # 160000 bytes


class TailCase(orvixtest.ScratchRoot):
    def tail(self, args, stdin=subprocess.DEVNULL, input=None):
        if input is not None:
            stdin = None
        return self.run_prog([orvixtest.prog("tail")] + list(args), cwd=self.root,
                             stdin=stdin, input=input)

    def on_file(self, args, data):
        p = self.write("in", data)
        return self.tail(list(args) + [p])

    def on_pipe(self, args, data):
        return self.tail(args, input=data)


# (options, input, expected output); each runs on a file and on a pipe.
CASES = [
    ([], NUMS, lines(11, 20)),
    (["-"], NUMS, lines(11, 20)),
    (["+"], NUMS, lines(10, 20)),
    (["-3"], NUMS, lines(18, 20)),
    (["-3l"], NUMS, lines(18, 20)),
    (["+18"], NUMS, lines(18, 20)),
    (["+1"], NUMS, NUMS),
    (["+0"], NUMS, NUMS),
    (["-0"], NUMS, b""),
    (["+25"], NUMS, b""),
    (["-30"], NUMS, NUMS),
    (["-5c"], b"abcdefghij", b"fghij"),
    (["+5c"], b"abcdefghij", b"efghij"),
    (["+0c"], b"abcdefghij", b"abcdefghij"),
    (["+20c"], b"abcdefghij", b""),
    (["-2b"], BIG, BIG[-1024:]),
    (["-b"], BIG, BIG[-5120:]),
    (["+2b"], BIG, BIG[1023:]),
    (["-50000c"], BIG, BIG[-WINDOW:]),
    (["-2"], b"a\nb\nc\nd", b"b\nc\nd"),
    (["-5cl"], NUMS, lines(16, 20)),
    (["-r"], b"a\nb\nc\n", b"c\nb\na\n"),
    (["-r"], b"a\nb\nc", b"c\nb\na\n"),
    (["-r"], b"", b""),
    (["-r"], b"A" + b"x" * (WINDOW - 1), b"A" + b"x" * (WINDOW - 1) + b"\n"),
    (["-3r"], NUMS, b"20\n19\n18\n"),
    (["+3r"], NUMS, b"20\n19\n18\n17\n"),
    (["-5rf"], NUMS, b"20\n19\n18\n17\n16\n"),
    (["-3"], BIG, BIG[-24:]),
    (["+19998"], BIG, BIG[-24:]),
    ([], b"", b""),
]


class Output(TailCase):
    def test_files_and_pipes(self):
        for args, data, want in CASES:
            for how, run in (("file", self.on_file), ("pipe", self.on_pipe)):
                with self.subTest(args=args, how=how, size=len(data)):
                    r = run(args, data)
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    self.assertEqual(r.stdout, want)

    def test_seekable_standard_input(self):
        p = self.write("in", BIG)
        for args, want in ((["-3"], BIG[-24:]), (["-5c"], BIG[-5:]), (["+19998"], BIG[-24:]),
                           (["+159995c"], BIG[-6:]), (["-r"], None)):
            with self.subTest(args=args):
                with open(p, "rb") as f:
                    r = self.tail(args, stdin=f)
                self.assertEqual(r.returncode, 0)
                if want is None:
                    window = BIG[-WINDOW:]
                    got = r.stdout.split(b"\n")[:-1]
                    self.assertEqual(got[0], b"0019999")
                    self.assertEqual(len(got), window.count(b"\n"))
                else:
                    self.assertEqual(r.stdout, want)

    def test_window_bounds_lines_on_a_pipe(self):
        """Asking for more lines than the window holds drops the partial first line."""
        r = self.on_pipe(["-100000"], BIG)
        self.assertEqual(r.stdout, BIG[-WINDOW:])  # 8-byte lines: the window starts on a line
        odd = b"x" * 50000 + b"\n" + lines(1, 5)
        self.assertEqual(self.on_pipe(["-100"], odd).stdout, lines(1, 5))

    def test_second_file_ignored(self):
        p = self.write("in", NUMS)
        r = self.tail(["-2", p, "/nonexistent"])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"19\n20\n", b""))

    def test_first_argument_without_sign_is_the_file(self):
        p = self.write("in", NUMS)
        r = self.tail([p, "-3"])
        self.assertEqual((r.returncode, r.stdout), (0, lines(11, 20)))


class Errors(TailCase):
    def test_usage_errors(self):
        for opt in ("-5lc", "-5ll", "-5rl", "-5cr", "-5bc", "-5l3", "-x", "--", "+5q"):
            with self.subTest(opt=opt):
                r = self.tail([opt], input=NUMS)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (2, b"", USAGE))

    def test_missing_file(self):
        r = self.tail(["-3", "nope"])
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (2, b"", b"UX:tail: ERROR: Cannot open nope: No such file or directory\n"))

    def test_directory_is_refused(self):
        d = self.path("etc")
        for args in (["-3"], ["-f"], ["+1c"], ["-r"]):
            with self.subTest(args=args):
                r = self.tail(args + [d])
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                                 (2, b"", f"UX:tail: ERROR: Cannot open {d}: Is a directory\n"))

    def test_unreadable_file(self):
        if not orvixtest.is_root():
            self.skipTest("needs root to run as another user")
        p = self.write("secret", NUMS, mode=0o600)
        r = self.run_prog(orvixtest.unprivileged([orvixtest.prog("tail"), p]))
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, f"UX:tail: ERROR: Cannot open {p}: Permission denied\n"
                         .encode())


class Unseekable(TailCase):
    """Inputs that cannot be positioned are read, never printed whole."""

    def fifo_run(self, args, data):
        fifo = self.path("fifo")
        os.mkfifo(fifo)

        def feed():
            with open(fifo, "wb") as w:
                w.write(data)

        t = threading.Thread(target=feed, daemon=True)
        t.start()
        r = self.tail(list(args) + [fifo])
        t.join(5)
        return r

    def test_named_fifo(self):
        for args, data, want in [
            (["+5c"], b"abcdefghij", b"efghij"),
            (["-5c"], b"abcdefghij", b"fghij"),
            (["-3"], NUMS, lines(18, 20)),
            (["+18"], NUMS, lines(18, 20)),
            (["-2b"], BIG, BIG[-1024:]),
            (["-r"], b"a\nb\n", b"b\na\n"),
        ]:
            with self.subTest(args=args):
                r = self.fifo_run(args, data)
                self.assertEqual((r.returncode, r.stdout), (0, want))
                os.unlink(self.path("fifo"))

    def test_terminal_skips_by_reading(self):
        master, slave = pty.openpty()
        try:
            os.write(master, b"abcdef\n\x04")  # a line, then end of input
            r = self.tail(["+3c", os.ttyname(slave)])
            self.assertEqual((r.returncode, r.stdout), (0, b"cdef\n"))
        finally:
            os.close(master)
            os.close(slave)


class Follow(TailCase):
    def reader(self, proc):
        """Collects proc's output in the background; returns the growing buffer."""
        out = bytearray()

        def pump():
            while True:
                b = os.read(proc.stdout.fileno(), 4096)
                if not b:
                    return
                out.extend(b)

        threading.Thread(target=pump, daemon=True).start()
        return out

    def wait_at_end(self, proc, path):
        """Waits until proc has read its input up to the end of the file at path."""
        def at_end():
            try:
                with open(f"/proc/{proc.pid}/fdinfo/0") as f:
                    pos = int(f.read().split("pos:")[1].split()[0])
            except (OSError, IndexError, ValueError):
                return False
            return pos == os.path.getsize(path)
        self.assertTrue(orvixtest.wait_until(at_end, 3), "tail never reached the end")

    def test_appended_data_is_copied(self):
        p = self.write("log", lines(1, 5))
        proc = self.spawn([orvixtest.prog("tail"), "-2f", p], stdout=subprocess.PIPE,
                          stdin=subprocess.DEVNULL)
        out = self.reader(proc)
        self.assertTrue(orvixtest.wait_until(lambda: bytes(out) == b"4\n5\n", 3), bytes(out))
        with open(p, "ab") as f:
            f.write(b"six\n")
        self.assertTrue(orvixtest.wait_until(lambda: bytes(out) == b"4\n5\nsix\n", 3),
                        bytes(out))
        self.assertIsNone(proc.poll())

    def test_follow_from_the_start_and_with_zero_count(self):
        for opt, first in (("+4f", lines(4, 5)), ("-0f", b""), ("+2cf", b"\n2\n3\n4\n5\n")):
            with self.subTest(opt=opt):
                p = self.write("log", lines(1, 5))
                proc = self.spawn([orvixtest.prog("tail"), opt, p], stdout=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
                out = self.reader(proc)
                self.wait_at_end(proc, p)
                with open(p, "ab") as f:
                    f.write(b"more\n")
                self.assertTrue(orvixtest.wait_until(lambda: bytes(out) == first + b"more\n", 3),
                                bytes(out))
                proc.kill()
                proc.wait()

    def wait_pos(self, proc, pos):
        """Waits until proc's standard input is positioned at pos."""
        def at():
            try:
                with open(f"/proc/{proc.pid}/fdinfo/0") as f:
                    return int(f.read().split("pos:")[1].split()[0]) == pos
            except (OSError, IndexError, ValueError):
                return False
        self.assertTrue(orvixtest.wait_until(at, 3), f"tail never came to offset {pos}")

    def test_truncated_file_is_followed_from_its_start(self):
        """A log rotated in place: what is written after the truncation is all copied."""
        longer = b"".join(b"rotated line %d\n" % i for i in range(10))
        # (what the file holds after the truncation, whether tail is seen at
        # offset 0 before it is written: regrowth past the old end then too)
        for data, wait_rewind in ((b"x\n", False), (b"new\n", True), (longer, True)):
            with self.subTest(data=data[:16], wait_rewind=wait_rewind):
                p = self.write("log", lines(1, 5))
                proc = self.spawn([orvixtest.prog("tail"), "-2f", p], stdout=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
                out = self.reader(proc)
                self.assertTrue(orvixtest.wait_until(lambda: bytes(out) == b"4\n5\n", 3))
                self.wait_at_end(proc, p)
                with open(p, "r+b") as f:
                    f.truncate(0)
                    if wait_rewind:
                        self.wait_pos(proc, 0)
                    f.write(data)
                want = b"4\n5\n" + data
                self.assertTrue(orvixtest.wait_until(lambda: bytes(out) == want, 4), bytes(out))
                with open(p, "ab") as f:
                    f.write(b"after\n")
                want += b"after\n"
                self.assertTrue(orvixtest.wait_until(lambda: bytes(out) == want, 4), bytes(out))
                proc.kill()
                proc.wait()

    # Sizes around the copy piece and far beyond it, none a multiple of a line.
    BURSTS = (131071, 131072, 131073, (1 << 20) + 12345)

    def burst(self, size):
        """Bytes of every value, NULs and partial lines included, the same for a size."""
        import random
        return random.Random(size).randbytes(size)

    def test_large_copies_are_byte_for_byte(self):
        for size in self.BURSTS:
            with self.subTest(size=size):
                data = self.burst(size)
                p = self.write("big", b"")
                with open(p, "wb") as f:
                    f.write(b"head\n" + data)
                r = self.run_prog([orvixtest.prog("tail"), "+2", p], timeout=20)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout == data, f"{len(r.stdout)} bytes differ from {size}")

    def test_appended_burst_is_followed_byte_for_byte(self):
        for size in self.BURSTS:
            with self.subTest(size=size):
                p = self.write("log", b"start\n")
                proc = self.spawn([orvixtest.prog("tail"), "-1f", p], stdout=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
                out = self.reader(proc)
                self.assertTrue(orvixtest.wait_until(lambda: bytes(out) == b"start\n", 3))
                data = self.burst(size)
                with open(p, "ab") as f:
                    for i in range(0, size, 50000):
                        f.write(data[i:i + 50000])
                want = b"start\n" + data
                self.assertTrue(orvixtest.wait_until(lambda: len(out) >= len(want), 5), len(out))
                self.assertTrue(bytes(out) == want, "the followed bytes differ")
                proc.kill()
                proc.wait()

    def test_start_beyond_the_end_is_not_a_truncation(self):
        p = self.write("log", b"0123456789")
        proc = self.spawn([orvixtest.prog("tail"), "+21cf", p], stdout=subprocess.PIPE,
                          stdin=subprocess.DEVNULL)
        out = self.reader(proc)
        self.wait_pos(proc, 20)
        with open(p, "ab") as f:
            f.write(b"abcdefghij" + b"tail")
        self.assertTrue(orvixtest.wait_until(lambda: bytes(out) == b"tail", 4), bytes(out))
        self.assertIsNone(proc.poll())

    def test_lost_reader_ends_follow(self):
        """With SIGPIPE ignored, a failed write ends tail quietly with status 1."""
        p = self.write("log", lines(1, 5))
        # restore_signals=False passes on the test runner's ignored SIGPIPE.
        proc = self.spawn([orvixtest.prog("tail"), "-2f", p], stdout=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          restore_signals=False)
        self.assertEqual(os.read(proc.stdout.fileno(), 100), b"4\n5\n")
        proc.stdout.close()
        with open(p, "ab") as f:
            f.write(b"nobody reads this\n")
        try:
            rc = proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.fail("tail went on after its reader was gone")
        self.assertEqual((rc, proc.stderr.read()), (1, b""))

    def test_pipe_is_not_followed(self):
        r = self.run_prog([orvixtest.prog("tail"), "-2f"], input=NUMS, timeout=10)
        self.assertEqual((r.returncode, r.stdout), (0, b"19\n20\n"))

    def test_reverse_is_not_followed(self):
        p = self.write("log", lines(1, 5))
        r = self.run_prog([orvixtest.prog("tail"), "-2rf", p], timeout=10)
        self.assertEqual((r.returncode, r.stdout), (0, b"5\n4\n"))


if __name__ == "__main__":
    unittest.main()
