#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Runs black-box test cases one at a time for CTest.

  run_case.py --list SCRIPT   print the ids (Class.method) of SCRIPT's cases
  run_case.py SCRIPT CASE     run one case; exit 0 pass, 1 fail, 77 skipped
"""
import importlib.util
import os
import sys
import unittest


def load(path):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    name = os.path.splitext(os.path.basename(path))[0]
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def ids(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from ids(t)
        else:
            yield t.id().split(".", 1)[1]


def main(argv):
    if len(argv) == 3 and argv[1] == "--list":
        module = load(argv[2])
        for i in ids(unittest.defaultTestLoader.loadTestsFromModule(module)):
            print(i)
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    module = load(argv[1])
    suite = unittest.defaultTestLoader.loadTestsFromName(argv[2], module)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped and result.testsRun == len(result.skipped):
        for _, reason in result.skipped:
            print("SKIPPED:", reason)
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
