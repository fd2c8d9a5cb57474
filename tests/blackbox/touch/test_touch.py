# SPDX-License-Identifier: BSD-2-Clause
"""Black-box tests of touch and datemark.

Every case works in its own scratch directory with TZ fixed (UTC unless the
case says otherwise).  Messages are compared byte for byte, because scripts
match them; permission cases run as an unprivileged user through setpriv.
"""
import os
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "lib"))
import orvixtest  # noqa: E402

TOUCH_USAGE = ("UX:touch: TO FIX: Usage: touch [-amc] [-r ref_file | -t [[CC]YY]MMDDhhmm[.SS]]"
               " file ...\n\t\t\ttouch [-amc] [MMDDhhmm[YY]] file ...\n")
DATEMARK_USAGE = "UX:datemark: TO FIX: Usage: datemark [-f file] [mmddhhmm[yy]] file ...\n"
TOUCH_INCORRECT = "UX:touch: ERROR: Incorrect usage\n"
DATEMARK_INCORRECT = "UX:datemark: ERROR: Incorrect usage\n"
BAD_DATE = "UX:touch: ERROR: Bad date conversion\n"

JAN_1_1970 = 0
JAN_1_2000 = 946684800
OLD = 1000000000  # a time well in the past that the cases start files at


class TouchCase(orvixtest.ScratchRoot):
    def run_touch(self, *args, name="touch", env=None, **kw):
        return self.run_prog([orvixtest.prog(name)] + list(args), cwd=self.root,
                             env=env or self.env, text=True, **kw)

    def old_file(self, rel, when=OLD):
        p = self.write(rel, "data\n")
        os.utime(p, ns=(when * 10**9 + 123, when * 10**9 + 456))
        return p

    def times(self, rel):
        st = os.stat(self.path(rel))
        return st.st_atime_ns, st.st_mtime_ns

    def assert_recent(self, ns):
        self.assertLess(abs(ns / 1e9 - time.time()), 60)


class Usage(TouchCase):
    def test_usage_errors(self):
        cases = [
            ("touch", [], TOUCH_INCORRECT + TOUCH_USAGE),
            ("touch", ["-r", "a", "-t", "01010000", "f"], TOUCH_INCORRECT + TOUCH_USAGE),
            ("touch", ["-x", "f"], TOUCH_USAGE),
            ("touch", ["-t"], TOUCH_USAGE),
            ("touch", ["-c"], TOUCH_INCORRECT + TOUCH_USAGE),
            ("datemark", [], DATEMARK_INCORRECT + DATEMARK_USAGE),
            ("datemark", ["-a", "f"], DATEMARK_USAGE),
            ("datemark", ["-t", "0101000070", "f"], DATEMARK_USAGE),
        ]
        for name, args, err in cases:
            with self.subTest(name=name, args=args):
                r = self.run_touch(*args, name=name)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", err))
        self.assertFalse(os.path.exists(self.path("f")))

    def test_mode_comes_from_the_base_name(self):
        for argv0, label in [("/some/dir/datemark", "UX:datemark"), ("datemark/", "UX:datemark"),
                             ("/x/touch", "UX:touch"), ("mark", "UX:touch")]:
            with self.subTest(argv0=argv0):
                r = subprocess.run([argv0], executable=orvixtest.prog("touch"), cwd=self.root,
                                   env=self.env, capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 2)
                self.assertTrue(r.stderr.startswith(label + ": ERROR: Incorrect usage\n"),
                                r.stderr)

    def test_bad_dates(self):
        cases = [
            ["-t", "210001010000", "f"],
            ["-t", "010100000", "f"],
            ["-t", "01010000.62", "f"],
            ["-t", "2000010100.0000", "f"],   # 15 characters, but no valid form
            ["-t", "2000010100000000", "f"],  # 16 characters
            ["0101250070", "f"],
            ["1301000070", "f"],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_touch(*args)
                self.assertEqual((r.returncode, r.stderr), (2, BAD_DATE))
                self.assertFalse(os.path.exists(self.path("f")))
        r = self.run_touch("0101250070", "f", name="datemark")
        self.assertEqual((r.returncode, r.stderr), (2, "UX:datemark: ERROR: Bad date conversion\n"))

    def test_missing_reference(self):
        for name, opt, label in [("touch", "-r", "UX:touch"), ("datemark", "-f", "UX:datemark")]:
            with self.subTest(name=name):
                r = self.run_touch(opt, "nope", "f", name=name)
                self.assertEqual((r.returncode, r.stderr),
                                 (2, f"{label}: ERROR: nope: No such file or directory\n"))
                self.assertFalse(os.path.exists(self.path("f")))


class Dates(TouchCase):
    def test_old_form_operand(self):
        self.old_file("f")
        r = self.run_touch("0101000070", "f")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(self.times("f"), (JAN_1_1970, JAN_1_1970))
        self.assertFalse(os.path.exists(self.path("0101000070")))

    def test_old_form_century_rule(self):
        self.old_file("f")
        for text, want in [("0101000000", JAN_1_2000), ("1231235999", JAN_1_2000 - 60),
                           ("0101000068", 3092601600)]:
            with self.subTest(text=text):
                self.assertEqual(self.run_touch(text, "f").returncode, 0)
                self.assertEqual(self.times("f"), (want * 10**9, want * 10**9))

    def test_date_like_operands_that_are_files(self):
        cases = [
            (["0101000070"], ["0101000070"]),              # a lone operand is a file
            (["010100007", "g"], ["010100007", "g"]),      # 9 digits
            (["01010000a0", "g"], ["01010000a0", "g"]),    # a letter among 10
        ]
        for args, files in cases:
            with self.subTest(args=args):
                r = self.run_touch(*args)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                for f in files:
                    self.assertTrue(os.path.isfile(self.path(f)), f)
                    self.assert_recent(self.times(f)[1])
                    os.unlink(self.path(f))

    def test_t_option(self):
        self.old_file("f")
        for text, want in [("0001010000", JAN_1_2000), ("9901010000", JAN_1_2000 - 365 * 86400),
                           ("200001010000.30", JAN_1_2000 + 30)]:
            with self.subTest(text=text):
                r = self.run_touch("-t", text, "f")
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(self.times("f"), (want * 10**9, want * 10**9))

    def test_the_second_before_the_epoch(self):
        """-1 is a time like any other, not a failed conversion."""
        self.old_file("f")
        for text, tz in [("196912312359.59", "UTC"), ("6912312359.59", "UTC"),
                         ("196912311859.59", "EST5")]:
            with self.subTest(text=text, tz=tz):
                r = self.run_touch("-t", text, "f", env=dict(self.env, TZ=tz))
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(self.times("f"), (-10**9, -10**9))

    def test_local_time_with_daylight_saving(self):
        env = dict(self.env, TZ="EST5EDT,M3.2.0,M11.1.0")
        self.old_file("f")
        july_2020_noon_edt = 1594828800  # 2020-07-15 16:00 UTC
        for args in (["0715120020", "f"], ["-t", "202007151200", "f"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_touch(*args, env=env).returncode, 0)
                self.assertEqual(self.times("f")[1], july_2020_noon_edt * 10**9)

    def test_reference_file_wins_over_old_form(self):
        ref = self.old_file("ref", when=OLD + 7)
        self.old_file("f")
        r = self.run_touch("-r", ref, "0101000070", "f")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(self.times("f"), self.times("ref"))
        self.assertEqual(self.times("0101000070"), self.times("ref"))

    def test_datemark_reference_and_old_form(self):
        self.old_file("ref", when=OLD + 7)
        self.old_file("f")
        self.assertEqual(self.run_touch("-f", "ref", "f", name="datemark").returncode, 0)
        self.assertEqual(self.times("f"), self.times("ref"))
        self.assertEqual(self.run_touch("0101000070", "f", name="datemark").returncode, 0)
        self.assertEqual(self.times("f"), (JAN_1_1970, JAN_1_1970))


class Times(TouchCase):
    def test_counters_choose_the_times(self):
        cases = [
            ([], True, True),
            (["-a"], True, False),
            (["-m"], False, True),
            (["-a", "-m"], True, True),
            (["-a", "-a", "-m"], True, False),
        ]
        for opts, access, modify in cases:
            with self.subTest(opts=opts):
                before = self.times(os.path.basename(self.old_file("f")))
                r = self.run_touch(*opts, "f")
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                after = self.times("f")
                for changed, old, new in ((access, before[0], after[0]),
                                          (modify, before[1], after[1])):
                    if changed:
                        self.assert_recent(new)
                    else:
                        self.assertEqual(new, old)

    def test_one_clock_reading_for_all_files(self):
        for f in ("a", "b", "c"):
            self.old_file(f)
        self.assertEqual(self.run_touch("-m", "a", "b", "c").returncode, 0)
        mtimes = {self.times(f)[1] for f in ("a", "b", "c")}
        self.assertEqual(len(mtimes), 1)
        self.assertEqual(mtimes.pop() % 10**9, 0)

    def test_creation_honours_the_mask(self):
        r = self.run_touch("new", umask=0o027)
        self.assertEqual(r.returncode, 0)
        st = os.stat(self.path("new"))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_size), (0o640, 0))

    def test_existing_data_is_kept(self):
        self.old_file("f")
        self.assertEqual(self.run_touch("f").returncode, 0)
        self.assertEqual(self.read("f"), "data\n")


class Failures(TouchCase):
    def test_missing_files_without_creation(self):
        cases = [
            ("touch", ["-c", "x"], 1),
            ("touch", ["-c", "x", "y", "z"], 3),
            ("datemark", ["x"], 1),
            ("datemark", ["0101000070", "x", "y"], 2),
        ]
        for name, args, status in cases:
            with self.subTest(name=name, args=args):
                r = self.run_touch(*args, name=name)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (status, "", ""))
                self.assertEqual(sorted(os.listdir(self.root)), ["dev", "etc", "var"])

    def test_failure_count_is_capped(self):
        names = [f"m{i}" for i in range(300)]
        r = self.run_touch("-c", *names)
        self.assertEqual(r.returncode, 255)
        r = self.run_touch("-c", *names[:256])
        self.assertEqual(r.returncode, 255)

    def test_create_failure_message(self):
        r = self.run_touch("nodir/f", "ok")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "UX:touch: ERROR: Cannot create nodir/f: "
                                   "No such file or directory\n")
        self.assertTrue(os.path.exists(self.path("ok")))


class Unprivileged(TouchCase):
    def setUp(self):
        super().setUp()
        if not orvixtest.is_root():
            self.skipTest("needs root to run cases as another user")

    def run_as_nobody(self, *args):
        cmd = orvixtest.unprivileged([orvixtest.prog("touch")] + list(args))
        return self.run_prog(cmd, cwd=self.root, text=True)

    def test_unwritable_directory(self):
        os.makedirs(self.path("ro"), mode=0o755)
        r = self.run_as_nobody("ro/f", "ro/g")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, "UX:touch: ERROR: Cannot create ro/f: Permission denied\n"
                                   "UX:touch: ERROR: Cannot create ro/g: Permission denied\n")

    def test_writable_file_of_another_user(self):
        p = self.old_file("shared")
        os.chmod(p, 0o666)
        r = self.run_as_nobody("shared")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assert_recent(self.times("shared")[1])
        for args in (["-t", "200001010000", "shared"], ["-a", "shared"]):
            with self.subTest(args=args):
                r = self.run_as_nobody(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "UX:touch: ERROR: Cannot change times on shared: "
                                           "Operation not permitted\n")

    def test_unreadable_reference(self):
        os.makedirs(self.path("closed"), mode=0o700)
        self.write("closed/ref", "x")
        r = self.run_as_nobody("-r", "closed/ref", "f")
        self.assertEqual((r.returncode, r.stderr),
                         (2, "UX:touch: ERROR: closed/ref: Permission denied\n"))


if __name__ == "__main__":
    unittest.main()
