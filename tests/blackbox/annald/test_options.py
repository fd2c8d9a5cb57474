# SPDX-License-Identifier: BSD-2-Clause
"""annald's command line, detaching, the process-id file and termination."""
import os
import signal
import stat
import unittest

import orvixtest
from annaldfix import AnnaldCase, USAGE, line


def alive(pid):
    """True while pid exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Usage(AnnaldCase):
    def test_bad_arguments_print_usage_and_exit_1(self):
        cases = [
            ["-m", "10", "x"],  # a value is one word
            ["-x"],
            ["-"],
            ["stray"],
            ["-d", "word"],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_prog([orvixtest.prog("annald")] + args, env=self.d.env)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode(), USAGE)
                self.assertEqual(r.stdout, b"")
                self.assertFalse(os.path.exists(self.d.sock))


class Detach(AnnaldCase):
    def test_daemon_detaches_writes_pid_file_and_goes_down_on_sigterm(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        launcher = d.start(debug=False)
        self.assertEqual(launcher.returncode, 0)
        pid = d.pid
        self.assertNotEqual(pid, launcher.pid)
        d.wait_text("log/all", "annald:<5.6> restart")

        self.assertEqual(d.text("etc/syslog.pid"), f"{pid}\n")
        self.assertEqual(stat.S_IMODE(os.stat(d.path("etc/syslog.pid")).st_mode), 0o644)
        st = os.stat(d.sock)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o666)
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/")

        # Without -d an interrupt or quit signal is ignored.
        os.kill(pid, signal.SIGINT)
        os.kill(pid, signal.SIGQUIT)
        d.send("<13>tok-after-int")
        d.wait_text("log/all", "tok-after-int")
        self.assertTrue(alive(pid))

        os.kill(pid, signal.SIGTERM)
        self.assertTrue(orvixtest.wait_until(lambda: not alive(pid), 10))
        self.assertFalse(os.path.exists(d.sock))
        self.assertEqual(d.text("etc/syslog.pid"), f"{pid}\n")
        self.assertRegex(d.text("log/all"), line("annald:<5.3> going down on signal 15"))


class Foreground(AnnaldCase):
    def test_d_stays_in_foreground_and_ends_on_term_int_quit(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(sig=sig.name):
                d = self.logroot(sig.name)
                d.conf("*.err\t{root}/log/errs\n")
                p = d.start()
                self.assertEqual(d.text("etc/syslog.pid"), f"{p.pid}\n")
                self.assertIn("off & running....", d.debug_out())
                self.assertEqual(d.stop(sig), 0)
                self.assertFalse(os.path.exists(d.sock))
                self.assertTrue(os.path.exists(d.path("etc/syslog.pid")))
                self.assertIn(f"annald: going down on signal {int(sig)}", d.debug_out())
                self.assertRegex(d.text("log/errs"),
                                 line(f"annald:<5.3> going down on signal {int(sig)}"))


class Paths(AnnaldCase):
    def test_p_and_f_name_the_socket_and_the_configuration(self):
        d = self.d
        alt_sock = d.path("alt.sock")
        d.write("alt.conf", f"*.debug\t{d.log('alt')}\n")
        d.conf("*.debug\t{root}/log/default\n")
        d.start("-p" + alt_sock, "-f" + d.path("alt.conf"))
        self.assertFalse(os.path.exists(d.sock))
        self.assertEqual(stat.S_IMODE(os.stat(alt_sock).st_mode), 0o666)
        d.send("<13>tok-alt", path=alt_sock)
        d.wait_text("log/alt", "tok-alt")
        self.assertEqual(d.text("log/default"), "")

    def test_values_may_be_separate_words(self):
        d = self.d
        alt_sock = d.path("alt.sock")
        d.write("alt.conf", f"*.debug\t{d.log('alt')}\n")
        d.conf("*.debug\t{root}/log/default\n")
        d.start("-m", "1", "-p", alt_sock, "-f", d.path("alt.conf"))
        self.assertFalse(os.path.exists(d.sock))
        # A repeat is flushed at the first alarm tick: 6 seconds with -m 1.
        for _ in range(2):
            d.send("<13>Jan  2 03:04:05 tok-spaced", path=alt_sock)
        d.wait_text("log/alt", "tok-spaced")
        self.assertTrue(orvixtest.wait_until(
            lambda: d.text("log/alt").count("tok-spaced") == 2, 15), d.text("log/alt"))
        self.assertEqual(d.text("log/default"), "")

    def test_empty_p_and_f_keep_the_defaults(self):
        d = self.d
        d.conf("*.debug\t{root}/log/default\n")
        d.start("-p", "-f", "-m")
        d.send("<13>tok-default")
        d.wait_text("log/default", "tok-default")


class NoCodes(AnnaldCase):
    def test_s_stores_texts_without_codes(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        d.start("-s")
        d.send("<37>Jan  2 03:04:05 su: tok-s1 bad")
        d.send("<13>tok-s2 plain")
        d.wait_text("log/all", "tok-s2")
        t = d.text("log/all")
        self.assertRegex(t, line("su: tok-s1 bad", stamp="Jan  2 03:04:05"))
        self.assertRegex(t, line("tok-s2 plain"))
        self.assertRegex(t, line("annald: restart"))


if __name__ == "__main__":
    unittest.main()
