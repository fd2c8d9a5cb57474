# SPDX-License-Identifier: BSD-2-Clause
"""annald with the configuration a Linux host already has: facility names in
the host's numbering, level sets, "-" paths, continued lines, included files,
reports by file and line, checking with -N and the modes of new log files."""
import os
import re
import subprocess
import unittest

import orvixtest
from annaldfix import AnnaldCase

# Facility names as logger takes them, with the numbers Linux programs send.
FACILITIES = {
    "user": 1, "mail": 2, "daemon": 3, "auth": 4, "syslog": 5, "lpr": 6, "news": 7,
    "uucp": 8, "cron": 9, "authpriv": 10, "ftp": 11, "local0": 16, "local1": 17,
    "local2": 18, "local7": 23,
}
LEVELS = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]

# Debian's usual rules, with its continued lines and "-" paths, and an include
# directory whose files use blanks instead of TABs.
DEBIAN = """\
# Debian's traditional rules.
auth,authpriv.*\t\t\t{root}/log/auth.log
*.*;auth,authpriv.none\t\t-{root}/log/syslog
cron.*\t\t\t\t{root}/log/cron.log
daemon.*\t\t\t-{root}/log/daemon.log
lpr.*\t\t\t\t-{root}/log/lpr.log
mail.*\t\t\t\t-{root}/log/mail.log
user.*\t\t\t\t-{root}/log/user.log

mail.info\t\t\t-{root}/log/mail.info
mail.warn\t\t\t-{root}/log/mail.warn
mail.err\t\t\t{root}/log/mail.err

*.=debug;\\
\tauth,authpriv.none;\\
\tnews.none;mail.none\t-{root}/log/debug
*.=info;*.=notice;*.=warn;\\
\tauth,authpriv.none;\\
\tcron,daemon.none;\\
\tmail,news.none\t\t-{root}/log/messages

include {root}/etc/syslog.d/*.conf
"""
INCLUDED = {
    "10-local.conf": "local0.*  -{root}/log/local0.log\n"
                     "local1.info;local1.!err  {root}/log/local1.log\n",
    "20-ftp.conf": "ftp.*;ftp.!=notice;local7.=notice;local7.=err;local7.!err {root}/log/ftp.log\n",
    "README": "*.* {root}/log/never\n",
}


def expected(fac, lev):
    """The files a message of facility number fac and level lev lands in, by the rules above."""
    files = set()
    if fac in (4, 10):
        files.add("auth.log")
    else:
        files.add("syslog")
    if fac in (9, 15):
        files.add("cron.log")
    names = {3: "daemon.log", 6: "lpr.log", 2: "mail.log", 1: "user.log", 16: "local0.log"}
    if fac in names:
        files.add(names[fac])
    if fac == 2:
        for f, most in (("mail.info", 6), ("mail.warn", 4), ("mail.err", 3)):
            if lev <= most:
                files.add(f)
    if lev == 7 and fac not in (4, 10, 7, 2):
        files.add("debug")
    if lev in (4, 5, 6) and fac not in (4, 10, 9, 15, 3, 2, 7):
        files.add("messages")
    if fac == 17 and lev in (4, 5, 6):
        files.add("local1.log")
    if (fac == 11 and lev != 5) or (fac == 23 and lev == 5):
        files.add("ftp.log")
    return files


class DebianRules(AnnaldCase):
    def test_logger_messages_of_every_facility_and_level_land_where_the_rules_say(self):
        d = self.d
        d.conf(DEBIAN)
        for name, text in INCLUDED.items():
            d.write("etc/syslog.d/" + name, text.replace("{root}", d.dir))
        d.start()
        want = {}
        for fname, fac in FACILITIES.items():
            for lev, lname in enumerate(LEVELS):
                tok = f"tok-{fname}-{lname}"
                r = subprocess.run(["logger", "-u", d.sock, "-p", f"{fname}.{lname}", "-t", "t",
                                    tok], timeout=10, capture_output=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                # A level-0 message gets facility bit 3 added, as designed.
                efac = fac | 1 if lev == 0 else fac
                for f in expected(efac, lev):
                    want.setdefault(f, []).append(tok)
        subprocess.run(["logger", "-u", d.sock, "-p", "user.err", "-t", "t", "tok-end"],
                       timeout=10, check=True)
        d.wait_text("log/user.log", "tok-end")
        logs = os.listdir(d.path("log"))
        self.assertNotIn("never", logs)
        self.assertEqual(d.text("dev/syscon"), "", "no report at all")
        for f in sorted(set(logs) | set(want)):
            with self.subTest(file=f):
                got = [t for t in re.findall(r"tok-[a-z0-9]+-[a-z]+", d.text("log/" + f))]
                self.assertEqual(got, want.get(f, []))
        # Cron's lines from Linux programs (slot 9) and authpriv's are there.
        self.assertIn("tok-cron-info", d.text("log/cron.log"))
        self.assertIn("tok-authpriv-notice", d.text("log/auth.log"))
        self.assertNotIn("tok-cron-info", d.text("log/messages"))


class Check(AnnaldCase):
    def check(self, *args):
        return self.run_prog([orvixtest.prog("annald"), "-N"] + list(args), env=self.d.env)

    def test_a_clean_configuration_checks_silently_with_status_0_and_opens_nothing(self):
        d = self.d
        d.conf(DEBIAN)
        for name, text in INCLUDED.items():
            d.write("etc/syslog.d/" + name, text.replace("{root}", d.dir))
        for args in ([], ["-d"]):
            r = self.check(*args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(os.listdir(d.path("log")), [])
        self.assertFalse(os.path.exists(d.sock))
        self.assertFalse(os.path.exists(d.path("etc/syslog.pid")))

    def test_problems_in_an_included_file_are_named_by_file_and_line_with_status_1(self):
        d = self.d
        d.conf("*.info\t{root}/log/all\ninclude {root}/etc/syslog.d/*.conf\nmail.infoo\t{root}/log/m\n")
        d.write("etc/syslog.d/a.conf", "# fine\nlocal0.*\t{r}/log/l0\n\nbogus.info\t{r}/log/b\n"
                "kern.*\t{r}/nodir/k\n".replace("{r}", d.dir))
        conf, inc = d.path("etc/syslog.conf"), d.path("etc/syslog.d/a.conf")
        r = self.check("-f", conf)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.decode().splitlines(), [
            f'annald: {inc}:4: unknown facility name "bogus"',
            f"annald: {inc}:5: {d.path('nodir/k')}: No such file or directory",
            f'annald: {conf}:3: unknown priority name "infoo"',
        ])
        self.assertEqual(os.listdir(d.path("log")), [])

    def test_a_missing_configuration_is_a_problem_with_status_1(self):
        d = self.d
        missing = d.path("etc/none.conf")
        r = self.check("-f" + missing)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.decode(), f"annald: cannot open {missing}: No such file or "
                         "directory; using the built-in lines\n")

    def test_a_daemon_reports_a_missing_configuration_on_the_console(self):
        d = self.d
        d.start()
        d.send("<11>tok-after")
        d.wait_text("dev/syscon", "tok-after")
        self.assertIn(f"annald:<5.3> cannot open {d.path('etc/syslog.conf')}: No such file or "
                      "directory; using the built-in lines\r\n", d.text("dev/syscon"))


class Modes(AnnaldCase):
    def test_new_files_get_0640_and_adm_when_the_host_has_the_group_else_0600(self):
        cases = [
            ("adm", "root:x:0:\nadm:x:4321:syslog\n", 0o640, 4321),
            ("noadm", "root:x:0:\nadmins:x:4321:\n", 0o600, None),
        ]
        for sub, groups, mode, gid in cases:
            with self.subTest(group=sub):
                d = self.logroot(sub)
                d.write("etc/group", groups)
                d.write("log/kept", "old line\n", mode=0o604)
                before = os.stat(d.log("kept"))
                d.conf("auth.*\t{root}/log/auth.log\nauth.*\t-{root}/log/kept\n")
                d.start()
                d.send("<38>tok-auth")
                d.wait_text("log/kept", "tok-auth")
                st = os.stat(d.log("auth.log"))
                self.assertEqual(st.st_mode & 0o7777, mode)
                if gid is not None and orvixtest.is_root():
                    self.assertEqual(st.st_gid, gid)
                kept = os.stat(d.log("kept"))
                self.assertEqual((kept.st_mode, kept.st_uid, kept.st_gid),
                                 (before.st_mode, before.st_uid, before.st_gid))


if __name__ == "__main__":
    unittest.main()
