# SPDX-License-Identifier: BSD-2-Clause
"""annald's delivery to users' terminals: named users, everybody (with the
banner), terminals that block, and missing login records."""
import re
import unittest

from annaldfix import AnnaldCase, CTIME_RE, MYHOST, STAMP_RE, line

STAMP = STAMP_RE.encode()
CTIME = CTIME_RE.encode()
# What a grace period allows a delivery that should not happen to show up in.
ABSENT_WAIT = 0.5


class Users(AnnaldCase):
    def test_listed_users_get_the_line_on_every_terminal(self):
        d = self.d
        # (user, line in the login record, dev/ name the daemon opens, listed?)
        logins = [
            ("administrator", "pts71", "pts71", True),   # listed name cut to "administ"
            ("administrat0r", "pts72", "pts72", True),   # begins with "administ"
            ("admin", "pts73", "pts73", False),
            ("bob", "pts74", "pts74", True),
            ("bob", "pts75", "pts75", True),             # second terminal of bob
            ("bobby", "pts76", "pts76", False),          # "bob" is shorter than 8: exact
            ("carol", "pts77", "pts77", False),          # listed as "carol " (blank kept)
            ("dave", "pts78", "pts78", False),
            ("erin", "ptyerin-long", "ptyerin-", True),  # line name cut to 8
            ("", "pts79", "pts79", False),               # empty record
        ]
        ttys = {dev: d.pty(dev) for _, _, dev, _ in logins}
        d.users(*[(u, l) for u, l, _, _ in logins])
        d.conf("user.debug\tadministrator,bob,carol ,erin\n")
        d.start()
        d.send("<14>Jun  7 08:09:10 tok-U1: hello users")
        want = f"Jun  7 08:09:10 {MYHOST} tok-U1:<1.6> hello users\r\n".encode()
        for user, _, dev, listed in logins:
            if listed:
                with self.subTest(user=user, tty=dev):
                    self.assertEqual(ttys[dev].read(want), want)
        for user, _, dev, listed in logins:
            if not listed:
                with self.subTest(user=user, tty=dev):
                    self.assertEqual(ttys[dev].read(timeout=ABSENT_WAIT), b"")

    def test_wall_shows_the_banner_to_everybody(self):
        d = self.d
        a, b = d.pty("pts81"), d.pty("pts82")
        d.users(("root", "pts81"), ("zed", "pts82"))
        d.conf("user.debug\t*\n")
        d.start()
        d.send("<13>Jun  7 08:09:10 tok-W1: everybody")
        pat = re.compile(rb"\A\r\n\aMessage from annald@" + re.escape(MYHOST.encode()) +
                         rb" at " + CTIME + rb" \.\.\.\r\n" + re.escape(MYHOST.encode()) +
                         rb" tok-W1:<1\.5> everybody\r\n\Z")
        for t in (a, b):
            self.assertRegex(t.read(b"everybody\r\n"), pat)

    def test_a_blocked_terminal_does_not_delay_the_daemon(self):
        d = self.d
        stuck = d.pty("pts91")
        stuck.fill()
        d.users(("slowpoke", "pts91"))
        d.conf("user.debug\tslowpoke\nuser.debug\t{root}/log/all\n")
        d.start()
        for i in range(20):
            d.send(f"<13>tok-B{i:02d}")
        # Each delivery child waits 30 s on the full terminal before it is ended.
        d.wait_text("log/all", "tok-B19", timeout=10)
        self.assertEqual(len(d.lines("log/all")), 20)

    def test_missing_login_records_are_reported(self):
        d = self.d
        d.conf("*.err\t{root}/log/errs\nuser.debug\tbob\n")
        d.start()
        d.send("<13>tok-nobody")
        d.wait_text("log/errs", "utmpx")
        self.assertRegex(d.text("log/errs"),
                         re.compile(r"(?m)^" + r"[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} " +
                                    re.escape(MYHOST) +
                                    r" annald:<5\.3> (\S*)/var/adm/utmpx: No such file or directory$"))


if __name__ == "__main__":
    unittest.main()
