# SPDX-License-Identifier: BSD-2-Clause
"""The status request "ST" and vextape's status, tell and refusal messages,
against the tape emulator, which answers the RMT status command with Linux's
tape status structure.  The real RMT server's side is in test_vexd_field.py.
"""
import os
import shutil

from orvixtest import SOURCE, prog
from vexfix import REC, VexdCase, esc, over_both, pattern

ONLINE, WR_PROT, EOF, BOT = 0x01000000, 0x04000000, 0x80000000, 0x40000000


def parse(text):
    """{key: value} of a status text; numbers as ints."""
    out = {}
    for line in text.decode().splitlines():
        key, _, value = line.partition(" ")
        out[key] = int(value) if value.lstrip("-").isdigit() else value
    return out


@over_both
class Status(VexdCase):

    # Units of vendor "linux" take their tape operations through the shipped
    # map, and the emulator reads them in Linux's numbering.
    emu_env = {"TAPEEMU_OPS": "linux"}

    def setUp(self):
        super().setUp()
        shutil.copy(os.path.join(SOURCE, "etc", "vexoptab"), self.path("etc/vexoptab"))
        self.img = self.image("s.img", [pattern(3 * REC), pattern(REC, 5)])
        self.unit("s0", self.img, recsize=REC, vendor="linux")
        self.unit("sc", self.img, recsize=REC, optimize="Y", vendor="linux")
        self.unit("t0", self.img, recsize=REC, vendor="tvend")
        self.start_vexd()

    def status(self, c):
        c.send("ST\n")
        head = c.reply()
        self.assertTrue(head.startswith(b"OK"), head)
        return parse(c.recv_exact(int(head[2:])))

    def test_status_is_the_clients_view_and_the_drives_own(self):
        c = self.client()
        self.assertEqual(c.open("s0"), b"OK\n")
        st = self.status(c)
        self.assertEqual((st["pos"], st["records"], st["bot"], st["bof"], st["drive"],
                          st["fileno"], st["blkno"], st["dsreg"] & 0xffffff),
                         (0, 0, 0, 1, "linux", 0, 0, REC))
        self.assertEqual(st["gstat"], BOT | ONLINE | WR_PROT)
        self.assertEqual(c.read(REC), (b"OK1024\n", pattern(REC)))
        st = self.status(c)
        self.assertEqual((st["pos"], st["records"], st["bof"], st["blkno"]), (REC, 1, 0, 1))
        self.assertEqual(c.ioctl(1, 1), b"OK0\n")
        st = self.status(c)
        self.assertEqual((st["pos"], st["bof"], st["fileno"], st["blkno"]), (0, 1, 1, 0))
        self.assertEqual(st["gstat"], EOF | ONLINE | WR_PROT)
        self.assertEqual(c.close(), b"OK\n")
        self.assertEqual([cmd for cmd in self.commands() if cmd.startswith("S")],
                         ["S\\n", "S\\n", "S\\n"])

    def test_status_leaves_the_cache_and_the_drive_in_place(self):
        c = self.client()
        self.assertEqual(c.open("sc"), b"OK\n")
        self.assertEqual(c.read(REC), (b"OK1024\n", pattern(REC)))
        before = self.commands()
        st = self.status(c)
        self.assertEqual((st["cache"], st["cached"], st["pos"]), (1, 2, REC))
        self.assertEqual(self.commands()[len(before):], ["S\\n"])
        self.assertEqual(c.read(2 * REC), (b"OK2048\n", pattern(3 * REC)[REC:]))
        self.assertEqual(self.commands()[len(before) + 1:], [], "served from the cache")

    def test_status_before_an_open_is_refused(self):
        c = self.client()
        self.assertEqual(c.req("ST\n"), b"ER22\n")
        self.assertTrue(c.at_eof())

    def test_vextape_status_and_tell(self):
        r = self.run_prog([prog("vextape"), "-b", str(REC), "s0", "read", "tell", "rewind",
                           "fsf", "status"], timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertTrue(out.startswith(pattern(3 * REC).decode()), out[:80])
        out = out[3 * REC:]
        self.assertEqual(out, "At byte 3072, record 3 of the current file.\n"
                         "Unit s0: record size 1024 bytes, cache off.\n"
                         "Position: byte 0, record 0 of the current file.\n"
                         "At beginning of tape: no, of file: yes; at end of file: no, "
                         "past it: no.\n"
                         "Drive type 114 (0x72), residue count 0.\n"
                         "File number=1, block number=0.\n"
                         "Tape block size 1024 bytes. Density code 0x0.\n"
                         "Error register 0x0.\n"
                         "General status bits on (85000000):\n"
                         " EOF WR_PROT ONLINE\n")

    def test_vextape_status_when_the_drive_has_none(self):
        for unit, fault, want in (
                ("t0", "", "Drive status not available: no status layout known for "
                           "vendor tvend.\n"),
                ("t0", "2 error 125\n", "Drive status not available: injected error "
                                        "(error 77: %s).\n" % os.strerror(77))):
            with self.subTest(unit=unit):
                self.faults(fault)
                r = self.run_prog([prog("vextape"), unit, "status"], timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.decode().endswith(want), r.stdout)

    def test_vextape_refusals_say_what_to_do(self):
        r = self.run_prog([prog("vextape"), "-b", "1000", "s0", "read"], timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"vextape: read: error 22: the unit's records are 1024 "
                                   b"bytes, not 1000: give -b 1024 (or a multiple of it)\n")
        self.faults("2 error 199\n")
        r = self.run_prog([prog("vextape"), "-b", str(REC), "s0", "read"], timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"vextape: read: error 512: no usable error number: the "
                                   b"remote's error has no row in the error map "
                                   b"(/etc/vexerrtab), or the request was malformed\n")
