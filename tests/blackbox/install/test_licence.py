# SPDX-License-Identifier: BSD-2-Clause
"""The licence: the LICENSE file, and the SPDX line at the top of every
tracked source, script and build file, as tools/spdx.sh --check lists the
files that lack it (in a git checkout; skipped, visibly, elsewhere).
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "lib"))
import orvixtest  # noqa: E402

SOURCE = orvixtest.SOURCE


class Licence(unittest.TestCase):
    def test_licence_file_and_readme(self):
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            text = f.read()
        self.assertTrue(text.startswith("BSD 2-Clause License\n"))
        self.assertIn("Copyright (c) 2026, The orvix authors", text)
        with open(os.path.join(SOURCE, "README.md")) as f:
            self.assertIn("BSD 2-Clause", f.read())

    def test_every_source_script_and_build_file_has_the_line(self):
        r = subprocess.run(["bash", os.path.join(SOURCE, "tools/spdx.sh"), "--check"],
                           cwd=SOURCE, capture_output=True, text=True, timeout=60)
        if r.returncode == 2:
            self.skipTest(r.stderr.strip())
        self.assertEqual((r.returncode, r.stdout), (0, ""), "files without the line:\n" + r.stdout)


if __name__ == "__main__":
    unittest.main()
