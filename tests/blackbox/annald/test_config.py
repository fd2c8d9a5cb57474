# SPDX-License-Identifier: BSD-2-Clause
"""annald's configuration file: selectors, actions, rejections, the entry
limit, the built-in lines and re-reading on SIGHUP."""
import os
import re
import signal
import threading
import unittest

from annaldfix import AnnaldCase, MYHOST, line

TOKEN = re.compile(r"tok-\w+")


def tokens(text):
    return TOKEN.findall(text)


def reports(text):
    """The texts of the daemon's own error reports in a file's text."""
    return re.findall(r"annald:<5\.3> (.*?)\r?$", text, re.M)


class Selectors(AnnaldCase):
    CONF = (
        "*.err\t{root}/log/errs\n"
        "mail.info;mail.err\t{root}/log/later\n"
        "mail,news.info\t{root}/log/comma\n"
        "mail, ,news.info\t{root}/log/comma_blank\n"
        "mail news.info\t{root}/log/blank_name\n"
        "*.*\t{root}/log/star_level\n"
        "user.info {root}/log/no_tab\n"
        "USER.Info\t{root}/log/case\n"
        "*.debug;user.16\t{root}/log/user_off\n"
        "8.7\t{root}/log/numeric\n"
        "   \n"
        " # not a comment\n"
        "# a comment\n"
        "\n"
        "200.info\t{root}/log/beyond\n"
        "user.info\n"
        "local7.debug\t{root}/log/l7\n"
        "kern.crit;*.emerg\t{root}/log/groups\n"
    )
    # Each report names the line it is about.
    REJECTED = [
        ':5: unknown facility name "mail news"',
        ':11: unknown priority name ""',
        ':12: unknown priority name ""',
        ':15: unknown facility name "200"',
    ]
    # (priority code, token) in sending order.
    MESSAGES = [(22, "tok-mail_info"), (19, "tok-mail_err"), (62, "tok-news_info"),
                (14, "tok-user_info"), (15, "tok-user_debug"), (191, "tok-local7"),
                (2, "tok-kern_crit"), (8, "tok-user_emerg"), (11, "tok-end")]
    EXPECTED = {
        "errs": ["tok-mail_err", "tok-kern_crit", "tok-user_emerg", "tok-end"],
        "later": ["tok-mail_err"],
        "comma": ["tok-mail_info", "tok-mail_err", "tok-news_info"],
        "comma_blank": ["tok-mail_info", "tok-mail_err", "tok-news_info"],
        "case": ["tok-user_info", "tok-user_emerg", "tok-end"],
        "user_off": ["tok-mail_info", "tok-mail_err", "tok-news_info", "tok-local7",
                     "tok-kern_crit"],
        "numeric": ["tok-user_info", "tok-user_debug", "tok-user_emerg", "tok-end"],
        "l7": ["tok-local7"],
        "groups": ["tok-user_emerg"],
        # "*" as a level takes every level; a path may follow the selector after blanks.
        "star_level": [tok for _, tok in MESSAGES],
        "no_tab": ["tok-user_info", "tok-user_emerg", "tok-end"],
    }

    def test_selectors_pick_facilities_and_levels(self):
        d = self.d
        d.users()   # the names-less USERS entry reads the login records
        d.conf(self.CONF)
        d.start()
        for pri, tok in self.MESSAGES:
            d.send(f"<{pri}>{tok}")
        d.wait_text("log/errs", "tok-end")
        for name, want in self.EXPECTED.items():
            with self.subTest(file=name):
                self.assertEqual(tokens(d.text("log/" + name)), want)
        for name in ("blank_name", "beyond"):
            self.assertFalse(os.path.exists(d.log(name)), name)

    def test_rejected_lines_are_reported_on_the_console_then_in_the_log(self):
        d = self.d
        d.users()   # the names-less USERS entry reads the login records
        d.conf(self.CONF)
        d.start()
        # The first reading happens before the daemon is configured.
        rejected = [d.path("etc/syslog.conf") + r for r in self.REJECTED]
        self.assertEqual(reports(d.text("dev/syscon")), rejected)
        self.assertEqual(reports(d.text("log/errs")), [])
        d.hup()
        d.send("<11>tok-end")
        d.wait_text("log/errs", "tok-end")
        self.assertEqual(reports(d.text("log/errs")), rejected)
        self.assertEqual(reports(d.text("dev/syscon")), rejected)


class EntryLimit(AnnaldCase):
    def test_fifty_entries_fit_and_a_fifty_first_is_reported_by_its_line(self):
        for n, reported in ((50, False), (51, True)):
            with self.subTest(entries=n):
                d = self.logroot(f"n{n}")
                body = ["*.err\t{root}/log/f1\n"]
                for i in range(2, n + 1):
                    body.append(f"# entry {i}\n\nlocal0.debug\t{{root}}/log/f{i}\n")
                body.append("# trailing comment\n\n")
                d.conf("".join(body))
                d.start()
                self.assertTrue(os.path.exists(d.log("f50")))
                self.assertEqual(os.path.exists(d.log("f51")), False)
                # Entry i is on line 3 * i - 2; the 51st is on line 151.
                conf = d.path("etc/syslog.conf")
                want = ([f"{conf}:151: configuration file has more than 50 entries;"
                         " line not used"] if reported else [])
                self.assertEqual(reports(d.text("dev/syscon")), want)
                d.send("<134>tok-local0")
                d.wait_text("log/f50", "tok-local0")


class Actions(AnnaldCase):
    def test_file_lines_end_in_newline_and_new_files_get_mode_640_for_adm(self):
        d = self.d
        d.write("etc/group", "root:x:0:\nadm:x:4:\n")
        d.conf("user.debug\t{root}/log/new\n")
        d.start()
        d.send("<13>Mar  4 05:06:07 tok-file: hello")
        d.wait_text("log/new", "tok-file")
        self.assertEqual(d.text("log/new"), f"Mar  4 05:06:07 {MYHOST} tok-file:<1.5> hello\n")
        self.assertEqual(os.stat(d.log("new")).st_mode & 0o7777, 0o640)

    def test_terminal_gets_lines_ending_in_cr_lf(self):
        d = self.d
        t = d.pty("unused")
        d.conf(f"user.debug\t{t.name}\n")
        d.start()
        d.send("<13>Mar  4 05:06:07 tok-tty: hello")
        want = f"Mar  4 05:06:07 {MYHOST} tok-tty:<1.5> hello\r\n".encode()
        self.assertEqual(t.read(want), want)

    def test_both_console_names_write_to_the_console_file(self):
        for name in ("/dev/console", "/dev/syscon"):
            with self.subTest(action=name):
                d = self.logroot(name.rsplit("/", 1)[1])
                d.conf(f"user.debug\t{name}\n")
                d.start()
                d.send("<13>Mar  4 05:06:07 tok-cons: hello")
                d.wait_text("dev/syscon", "tok-cons")
                self.assertEqual(d.text("dev/syscon"),
                                 f"Mar  4 05:06:07 {MYHOST} tok-cons:<1.5> hello\r\n")


class Unconfigured(AnnaldCase):
    def test_without_a_file_everything_goes_to_the_console_until_sighup_finds_one(self):
        d = self.d
        d.start()
        self.assertIn("cannot open", d.debug_out())
        d.send("<15>tok-a debug")
        d.send("<13>tok-b notice")
        d.wait_text("dev/syscon", "tok-b")
        cons = d.text("dev/syscon")
        self.assertRegex(cons, line("<1.7>tok-a debug\r"))
        self.assertRegex(cons, line("<1.5>tok-b notice\r"))
        d.conf("*.debug\t{root}/log/all\n")
        d.hup()
        d.send("<13>tok-c configured")
        d.wait_text("log/all", "tok-c")
        self.assertRegex(d.text("log/all"), line("annald:<5.6> restart"))
        self.assertNotIn("tok-c", d.text("dev/syscon"))

    def test_start_up_reports_reach_the_console(self):
        d = self.logroot("nosvc", services=False)
        d.conf("*.debug\t{root}/log/all\n*.debug\t@127.0.0.1\n")
        d.start()
        self.assertEqual(reports(d.text("dev/syscon")), ["syslog/udp: unknown service"])
        d.send("<13>tok-local-only")
        d.wait_text("log/all", "tok-local-only")
        self.assertEqual(reports(d.text("log/all")), [])

    def test_missing_file_on_reread_leaves_the_built_in_lines(self):
        d = self.d
        tty = d.pty("pts61")
        d.users(("ops", "pts61"))
        d.conf("*.debug\t{root}/log/all\n")
        d.start()
        os.unlink(d.path("etc/syslog.conf"))
        d.hup()
        d.send("<13>tok-notice")
        d.send("<11>tok-err")
        d.send("<8>tok-emerg")
        d.wait_text("dev/syscon", "tok-emerg")
        cons = d.text("dev/syscon")
        self.assertEqual(tokens(cons), ["tok-err", "tok-emerg"])
        self.assertRegex(cons, line("<1.3>tok-err\r"))
        self.assertNotIn("tok-", d.text("log/all"))
        self.assertIn(b"tok-emerg", tty.read(b"tok-emerg\r\n"))
        self.assertNotIn(b"tok-err", tty.data)


class Reread(AnnaldCase):
    def test_sighup_under_a_stream_loses_and_doubles_nothing(self):
        d = self.d
        d.conf("user.debug\t{root}/log/stream\n")
        d.start()
        n = 3000
        done = threading.Event()

        def sender():
            for i in range(n):
                d.send(f"<13>seq {i:05d}")
            done.set()

        th = threading.Thread(target=sender)
        th.start()
        hups = 0
        while not done.is_set() or hups < 3:
            d.hup()
            hups += 1
        th.join()
        d.wait_text("log/stream", f"seq {n - 1:05d}\n")
        got = re.findall(r"seq (\d{5})", d.text("log/stream"))
        self.assertEqual(got, [f"{i:05d}" for i in range(n)])
        self.assertGreaterEqual(hups, 3)


class Limits(AnnaldCase):
    def test_paths_beyond_199_characters_are_refused_whole(self):
        d = self.d
        base = d.log("p")
        fits = base.ljust(199, "a")
        over = base.ljust(200, "b")
        d.conf(f"*.debug\t{fits}\n*.debug\t{over}\n")
        d.start()
        self.assertTrue(os.path.exists(fits))
        self.assertFalse(os.path.exists(over))
        self.assertFalse(os.path.exists(over[:199]))
        rep = reports(d.text("dev/syscon"))
        self.assertEqual(len(rep), 1, rep)
        self.assertIn(over, rep[0])

    def test_forwarding_hosts_beyond_64_characters_are_refused_whole(self):
        d = self.d
        host = "h" * 65
        d.conf(f"*.debug\t{{root}}/log/all\n*.debug\t@{host}\n")
        d.start()
        rep = reports(d.text("dev/syscon"))
        self.assertEqual(len(rep), 1, rep)
        self.assertIn(host, rep[0])

    def test_rereads_keep_the_number_of_descriptors(self):
        d = self.d
        # Never selected by what this test sends, so nothing loops back.
        d.conf("user.debug\t{root}/log/a\nuser.debug\t{root}/log/b\n"
               "local5.debug\t@127.0.0.1\nlocal6.debug\t@127.0.0.1\n")
        d.start()
        fds = len(os.listdir(f"/proc/{d.pid}/fd"))
        for _ in range(5):
            d.hup()
        self.assertEqual(len(os.listdir(f"/proc/{d.pid}/fd")), fds)
        d.send("<13>tok-still")
        d.wait_text("log/b", "tok-still")

    def test_a_physical_line_longer_than_1023_is_read_as_two(self):
        d = self.d
        d.users()
        first = "user.info".ljust(1023)        # a selector and blanks: no action
        d.conf(first + "kern.debug\t{root}/log/second\n")
        d.start()
        self.assertEqual(reports(d.text("dev/syscon")), [])
        d.send("<6>tok-kern")
        d.wait_text("log/second", "tok-kern")


if __name__ == "__main__":
    unittest.main()
