# SPDX-License-Identifier: BSD-2-Clause
"""The privilege check over the real process: privcheck run in a scratch root
whose capability tables mkevtab writes, as root, as root without a capability,
and as an unprivileged user; and mkevtab's refusals of bad descriptions.
"""
import os
import shutil
import struct
import unittest

from orvixtest import SOURCE, ScratchRoot, is_root, prog, unprivileged

EVENTS = """\
# test events
OP_ET_CMD_VEXD  1 sys cmd vexd
OP_FREE         2 sys cmd -
OP_ADMIN        3 sys cmd admin
"""

ALIASES = """\
vexd   net_bind_service
admin  sys_admin,net_admin
"""

TABLES = """\
table sys 1
1 net_bind_service
2 -
3 sys_admin,net_admin
"""

CAP = "etc/tcb/cap"
# Runs a command as root without the reserved-port capability.
NO_BIND = ["setpriv", "--bounding-set=-net_bind_service", "--"]


class CapTables(ScratchRoot):
    """A root with the events file, the alias database and the four binary tables."""

    def setUp(self):
        super().setUp()
        self.write(f"{CAP}/events", EVENTS)
        self.write(f"{CAP}/cap_alias_defs", ALIASES)
        self.write("tables.txt", TABLES)
        r = self.run_prog([prog("mkevtab"), "-o", self.path(CAP), self.path("tables.txt")])
        self.assertEqual(r.returncode, 0, r.stderr)

    def check(self, *args, prefix=()):
        r = self.run_prog(list(prefix) + [prog("privcheck")] + list(args))
        self.assertIn(r.returncode, (0, 1), r.stderr)
        return r.stdout.decode().strip()

    def need_root(self):
        if not is_root():
            self.skipTest("needs root: runs the check with chosen users and capabilities")


class Mechanism(CapTables):
    def test_root_holding_the_capability_is_granted(self):
        self.need_root()
        self.assertEqual(self.check("OP_ET_CMD_VEXD"), "1")
        self.assertEqual(self.check("-e", "OP_ET_CMD_VEXD"), "1")
        self.assertEqual(self.check("-n", "1"), "1")
        self.assertEqual(self.check("-a", "1"), "vexd")

    def test_unprivileged_user_is_denied(self):
        self.need_root()
        nobody = unprivileged([])
        self.assertEqual(self.check("OP_ET_CMD_VEXD", prefix=nobody), "0")
        self.assertEqual(self.check("-n", "1", prefix=nobody), "0")
        self.assertEqual(self.check("OP_FREE", prefix=nobody), "2")
        self.assertEqual(self.check("-n", "2", prefix=nobody), "1")

    def test_root_without_the_capability_is_denied(self):
        self.need_root()
        # The check asks for capabilities, not for user id 0.
        self.assertEqual(self.check("OP_ET_CMD_VEXD", prefix=NO_BIND), "0")
        self.assertEqual(self.check("-n", "1", prefix=NO_BIND), "0")
        self.assertEqual(self.check("OP_ADMIN", prefix=NO_BIND), "1")

    def test_unlisted_event_is_denied_even_to_root(self):
        self.need_root()
        self.assertEqual(self.check("OP_NOT_LISTED"), "0")
        self.assertEqual(self.check("-n", "4"), "0")
        self.assertEqual(self.check("-a", "4"), "")


class Fallback(CapTables):
    def setUp(self):
        super().setUp()
        os.unlink(self.path(f"{CAP}/cap_alias_defs"))

    def test_superuser_fallback_without_alias_database(self):
        self.need_root()
        drop = ["setpriv", "--bounding-set=-all", "--"]
        self.assertEqual(self.check("OP_ET_CMD_VEXD"), "2")
        self.assertEqual(self.check("OP_NOT_LISTED", prefix=drop), "2")
        self.assertEqual(self.check("OP_FREE", prefix=unprivileged([])), "0")
        self.assertEqual(self.check("-n", "1"), "0", "numbers have no fallback")


class Samples(CapTables):
    """The sample tables of the source tree, as an administrator installs them."""

    def setUp(self):
        super().setUp()
        src = os.path.join(SOURCE, CAP)
        for name in ("events", "cap_alias_defs"):
            shutil.copy(os.path.join(src, name), self.path(CAP, name))
        r = self.run_prog([prog("mkevtab"), "-o", self.path(CAP), os.path.join(src, "events.tables")])
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_the_tape_daemon_event_needs_a_reserved_port(self):
        self.need_root()
        for args in (["OP_ET_CMD_VEXD"], ["-n", "1"]):
            with self.subTest(args):
                self.assertEqual(self.check(*args), "1")
                self.assertEqual(self.check(*args, prefix=unprivileged([])), "0")
                self.assertEqual(self.check(*args, prefix=NO_BIND), "0")
        self.assertEqual(self.check("-a", "1"), "vexd")


class Mkevtab(ScratchRoot):
    def run_mkevtab(self, text):
        self.write("tables.txt", text)
        os.makedirs(self.path("out"), exist_ok=True)
        return self.run_prog([prog("mkevtab"), "-o", self.path("out"), self.path("tables.txt")])

    def test_layout_gaps_and_undescribed_tables(self):
        r = self.run_mkevtab("table isv 5000\n5000 chown  # first\n5002 -\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        data = self.read("out/events.isv.binary", binary=True)
        self.assertEqual(len(data), 48 + 3 * 48)
        self.assertEqual(struct.unpack_from("<ii", data, 0), (5000, 3))
        self.assertEqual(data[48:96], struct.pack("<I", 1) + bytes(44))
        self.assertEqual(data[96:144], b"\xff" * 48, "an unlisted event is never granted")
        self.assertEqual(data[144:192], bytes(48))
        for name, first in (("sys", 0), ("kernel", 10000), ("site", 20000)):
            d = self.read(f"out/events.{name}.binary", binary=True)
            self.assertEqual(d, struct.pack("<ii", first, 0) + bytes(40), name)

    def test_bad_descriptions_are_refused(self):
        cases = [
            ("event before a table", "5 chown\n", 1),
            ("unknown table", "table misc 1\n", 1),
            ("first outside the range", "table isv 4999\n", 1),
            ("event below first", "table sys 10\n9 chown\n", 2),
            ("event beyond the range", "table sys 1\n5000 chown\n", 2),
            ("unknown capability", "table sys 1\n\n1 chown,nosuch\n", 3),
            ("event listed twice", "table sys 1\n1 chown\n1 kill\n", 3),
            ("table described twice", "table sys 1\ntable sys 2\n", 2),
            ("extra word", "table sys 1\n1 chown kill\n", 2),
            ("not a number", "table sys 1\n1x chown\n", 2),
            ("line too long", "table sys 1\n1 " + "chown," * 300 + "chown\n", 2),
        ]
        for name, text, line in cases:
            with self.subTest(name):
                r = self.run_mkevtab(text)
                self.assertEqual(r.returncode, 1)
                self.assertIn(f"tables.txt:{line}: ", r.stderr.decode())
                self.assertEqual(os.listdir(self.path("out")), [], "nothing written")


if __name__ == "__main__":
    unittest.main()
