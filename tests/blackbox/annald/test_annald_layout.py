# SPDX-License-Identifier: BSD-2-Clause
"""The layering of annald's units, read from the built objects and the sources.

The program unit (options, start-up, the event loop, termination) sits at
the top: no other unit may use anything it defines, so every unit links and
is tested without it.  Handlers that must act on signals between messages do
so through the state record, below them all.
"""
import glob
import os
import unittest

from orvixtest import LIB, SOURCE, archive_symbols

UNITS = os.path.join(LIB, "libannald_units.a")
PROGRAM = "annald.cpp.o"


class UnitGraph(unittest.TestCase):

    def test_no_unit_uses_the_program_unit(self):
        if not os.path.exists(UNITS):
            self.fail("no unit library at %s: build first" % UNITS)
        table = archive_symbols(UNITS)
        self.assertIn(PROGRAM, table)
        program_defs = table[PROGRAM][0]
        self.assertIn("_Z11annald_mainiPPc", program_defs, "the entry function lives there")
        # The state record is defined below and used by the other units.
        self.assertNotIn("ann", program_defs)
        users = [m for m, (_, und) in table.items() if "ann" in und]
        self.assertGreater(len(users), 4, users)
        for member, (_, undefined) in sorted(table.items()):
            if member == PROGRAM:
                continue
            with self.subTest(unit=member):
                self.assertEqual(sorted(undefined & program_defs), [])

    def test_only_the_entry_point_includes_the_program_header(self):
        includers = []
        for path in glob.glob(os.path.join(SOURCE, "annald", "*.[ch]*")):
            with open(path) as f:
                if '#include "annald/annald.h"' in f.read():
                    includers.append(os.path.basename(path))
        self.assertEqual(sorted(includers), ["annald.cpp", "main.cpp"])


if __name__ == "__main__":
    unittest.main()
