# SPDX-License-Identifier: BSD-2-Clause
"""The layering of vexd's units, read from the built objects and the sources.

The daemon unit (start-up, the listener and the session processes) sits at
the top: no other unit of the daemon may use anything it defines, so every
unit can be linked and tested without it.  The symbols come from `nm` over
the members of the daemon's unit library.  The protocol's request number of
a tape operation has one definition, in the protocol header that the daemon
and its clients share.
"""
import glob
import os
import re
import subprocess
import unittest

from orvixtest import LIB, SOURCE, archive_symbols

UNITS = os.path.join(LIB, "libvexd_core.a")
DAEMON = "vexd_daemon.cpp.o"


class UnitGraph(unittest.TestCase):

    def test_no_unit_uses_the_daemon_unit(self):
        if not os.path.exists(UNITS):
            self.fail("no unit library at %s: build first" % UNITS)
        table = archive_symbols(UNITS)
        self.assertIn(DAEMON, table)
        daemon_defs = table[DAEMON][0]
        self.assertIn("_Z9vexd_mainiPPc", daemon_defs, "the entry function lives there")
        # The session record is defined below and used by every other unit:
        # the symbol tables were read, and the record is not in the top unit.
        session = "sess"
        self.assertNotIn(session, daemon_defs)
        users = [m for m, (_, und) in table.items() if session in und]
        self.assertGreater(len(users), 4, users)
        for member, (_, undefined) in sorted(table.items()):
            if member == DAEMON:
                continue
            with self.subTest(unit=member):
                self.assertEqual(sorted(undefined & daemon_defs), [])

    def test_only_the_entry_point_and_tests_include_the_daemon_header(self):
        includers = []
        for path in glob.glob(os.path.join(SOURCE, "vexd", "*.[ch]*")):
            with open(path) as f:
                if '#include "vexd/vexd_daemon.h"' in f.read():
                    includers.append(os.path.basename(path))
        self.assertEqual(sorted(includers), ["main.cpp", "vexd_daemon.cpp"])


class OneVocabulary(unittest.TestCase):

    def test_the_request_number_has_one_definition(self):
        found = []
        for top in ("vexd", "tools", "tests", "bench"):
            for path in glob.glob(os.path.join(SOURCE, top, "**", "*"), recursive=True):
                if not path.endswith((".h", ".cpp", ".py")):
                    continue
                with open(path, errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        if re.search(r"=\s*268397825\b", line):
                            found.append("%s:%d" % (os.path.relpath(path, SOURCE), n))
        self.assertEqual(found, ["vexd/proto.h:%d" % self.line_of_definition()])

    def line_of_definition(self):
        with open(os.path.join(SOURCE, "vexd", "proto.h")) as f:
            for n, line in enumerate(f, 1):
                if "vex_ioctl_req = " in line:
                    return n
        self.fail("vexd/proto.h defines no request number")


if __name__ == "__main__":
    unittest.main()
