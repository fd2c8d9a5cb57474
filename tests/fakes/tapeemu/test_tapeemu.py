# SPDX-License-Identifier: BSD-2-Clause
"""The tape emulator's own behaviour: the tape semantics that the vexd tests
rely on, its image tools, its command log and its injected faults."""
import os
import subprocess
import tempfile
import unittest

from orvixtest import prog

EIO, EINVAL = 105, 122


def image(path, items):
    """items: byte strings (data) and None (a file mark)."""
    with open(path, "wb") as f:
        f.write(b"TAPEEMU 1\n")
        for it in items:
            f.write(b"M\n" if it is None else b"D %d\n" % len(it) + it)


class TapeEmulator(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tapeemu-")
        self.img = os.path.join(self.dir, "t.img")
        self.log = os.path.join(self.dir, "log")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])

    def run_emu(self, commands, env=None):
        e = dict(os.environ, TAPEEMU_LOG=self.log, TAPEEMU_RECSIZE="4", **(env or {}))
        r = subprocess.run([prog("tapeemu")], input=commands, capture_output=True, env=e,
                           timeout=10)
        return r.stdout

    def replies(self, out, cmds):
        """Splits the reply stream into (status line, data) pairs; only
        successful reads (commands starting with R) carry data."""
        res, i = [], 0
        kinds = [c[:1] for c in cmds]
        while i < len(out):
            j = out.index(b"\n", i)
            line = out[i:j]
            i = j + 1
            if line.startswith(b"E"):
                i = out.index(b"\n", i) + 1
                res.append((line, b""))
            else:
                n = int(line[1:]) if kinds[len(res)] == b"R" else 0
                res.append((line, out[i:i + n]))
                i += n
        return res

    def session(self, *cmds, mode=0, env=None):
        cmds = [b"O%s\n%d\n" % (self.img.encode(), mode)] + list(cmds) + [b"C\n"]
        r = self.replies(self.run_emu(b"".join(cmds), env), cmds)
        self.assertEqual(r[0], (b"A0", b""))
        self.assertEqual(r[-1], (b"A0", b""))
        return r[1:-1]

    def test_reads_stop_at_marks_and_spacing_crosses_them(self):
        image(self.img, [b"hello", None, b"world!!", None])
        got = self.session(b"R100\n", b"R100\n", b"R3\n", b"R100\n", b"R100\n", b"R100\n",
                           b"I2\n1\n", b"R100\n", b"I5\n1\n", b"I1\n1\n", b"R100\n",
                           b"I1\n5\n", b"I2\n9\n", b"R2\n", b"I7\n1\n", b"Q\n")
        self.assertEqual(got, [
            (b"A5", b"hello"), (b"A0", b""), (b"A3", b"wor"), (b"A4", b"ld!!"),
            (b"A0", b""),                      # the second mark
            (b"A0", b""),                      # end of data
            (b"A0", b""), (b"A0", b""),        # back over the last mark, read crosses it again
            (b"A0", b""), (b"A0", b""), (b"A7", b"world!!"),
            (b"E%d" % EIO, b""),               # forward space past the end of data
            (b"E%d" % EIO, b""),               # back space reaches the beginning of the tape
            (b"A2", b"he"), (b"A0", b""), (b"E%d" % EINVAL, b"")])

    def test_back_space_file_stops_before_the_mark(self):
        image(self.img, [b"aaaa", None, b"bbbb", None, b"cccc"])
        got = self.session(b"I1\n2\n", b"R1\n", b"I2\n1\n", b"R9\n", b"R9\n")
        self.assertEqual(got, [(b"A0", b""), (b"A1", b"c"), (b"A0", b""), (b"A0", b""),
                               (b"A4", b"cccc")])

    def test_record_spacing(self):
        image(self.img, [b"0123456789", None, b"xy"])
        got = self.session(b"I3\n2\n", b"R1\n", b"I4\n1\n", b"R1\n", b"I3\n9\n", b"R2\n",
                           b"I4\n1\n", b"I4\n1\n", b"R1\n")
        # A back space record from inside a record goes to that record's start.
        self.assertEqual(got, [(b"A0", b""), (b"A1", b"8"), (b"A0", b""), (b"A1", b"8"),
                               (b"E%d" % EIO, b""), (b"A2", b"xy"),
                               (b"A0", b""), (b"E%d" % EIO, b""), (b"A0", b"")])

    def test_writes_and_marks_truncate_and_tools_round_trip(self):
        image(self.img, [b"old data", None, b"more"])
        got = self.session(b"R3\n", b"W2\nXY", b"I0\n2\n", b"W3\nabc", mode=1)
        self.assertEqual(got, [(b"A3", b"old"), (b"A2", b""), (b"A0", b""), (b"A3", b"")])
        listing = subprocess.run([prog("tapeemu"), "--list", self.img], capture_output=True)
        self.assertEqual(listing.stdout, b"data 5\nmark\nmark\ndata 3\n")
        out = os.path.join(self.dir, "d")
        os.mkdir(out)
        subprocess.run([prog("tapeemu"), "--dump", self.img, out], check=True)
        files = [open(os.path.join(out, str(i)), "rb").read() for i in range(3)]
        self.assertEqual(files, [b"oldXY", b"", b"abc"])
        a, b = os.path.join(self.dir, "a"), os.path.join(self.dir, "b")
        open(a, "wb").write(b"AAA")
        open(b, "wb").write(b"BB")
        subprocess.run([prog("tapeemu"), "--files", self.img, a, b], check=True)
        listing = subprocess.run([prog("tapeemu"), "--list", self.img], capture_output=True)
        self.assertEqual(listing.stdout, b"data 3\nmark\ndata 2\nmark\n")

    def test_open_errors_and_read_only_writes(self):
        out = self.replies(self.run_emu(b"O%s/none\n0\nR1\n" % self.dir.encode()), [b"O", b"R"])
        self.assertEqual([r for r, _ in out], [b"E102", b"E109"])
        image(self.img, [b"abc"])
        got = self.session(b"W1\nx", b"I0\n1\n")
        self.assertEqual([r for r, _ in got], [b"E109", b"E113"])
        out = self.run_emu(b"O%s/none\n0\n" % self.dir.encode(), {"TAPEEMU_VENDOR_OFFSET": "0"})
        self.assertTrue(out.startswith(b"E2\n"), out)

    def test_log_and_faults(self):
        image(self.img, [b"abcdef"])
        faults = os.path.join(self.dir, "faults")
        with open(faults, "w") as f:
            f.write("2 ack 9\n3 raw X\\n\n4 error 7\n5 rawdata A2\\n 2\n6 drop\n")
        out = self.run_emu(b"O%s\n0\nR2\nR1\nW2\nzzR1\nR1\nR1\n" % self.img.encode(),
                           {"TAPEEMU_FAULTS": faults})
        self.assertEqual(out, b"A0\nA9\nabZZZZZZZX\nE7\ninjected error\nA2\nZZ")
        with open(self.log) as f:
            self.assertEqual(f.read().splitlines(), [
                "O%s\\n0\\n" % self.img, "R2\\n", "R1\\n", "W2\\n +data 2", "R1\\n", "R1\\n",
                "<eof>"])


if __name__ == "__main__":
    unittest.main()
