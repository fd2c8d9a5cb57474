# SPDX-License-Identifier: BSD-2-Clause
"""Black-box tests of the Debian packages: tools/mkdeb.sh (what make deb
runs) builds them from a copy of this tree into the test's scratch root and
lintian must find no error; the packages are then unpacked into a scratch
root of their own and their programs run from there.
"""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "lib"))
import orvixtest  # noqa: E402

SOURCE = orvixtest.SOURCE

# What each package must hold (as dpkg-deb lists it), beyond its documentation.
PACKAGES = {
    "orvix-vexd": ["./usr/sbin/vexd", "./usr/bin/vextape", "./etc/vexoptab", "./etc/vexerrtab",
                   "./etc/vextapetab", "./etc/log/", "./lib/systemd/system/vexd.service",
                   "./usr/share/man/man8/vexd.8.gz"],
    "orvix-annald": ["./usr/sbin/annald", "./etc/syslog.conf", "./etc/logrotate.d/annald",
                     "./lib/systemd/system/annald.service",
                     "./lib/systemd/system/annald-devlog.service"],
    "orvix-captools": ["./usr/sbin/mkevtab", "./usr/sbin/privcheck",
                       "./usr/share/orvix/etc/tcb/cap/events.sys.binary"],
    "orvix-commands": ["./usr/lib/orvix/bin/touch", "./usr/lib/orvix/bin/tail",
                       "./usr/lib/orvix/bin/datemark", "./usr/lib/orvix/man/man1/tail.1"],
    "libprivilege1": ["./usr/lib/x86_64-linux-gnu/libprivilege.so.1"],
    "libprivilege-dev": ["./usr/include/orvix/privilege/privilege.h",
                         "./usr/include/orvix/platform/captypes.h",
                         "./usr/lib/x86_64-linux-gnu/libprivilege.so",
                         "./usr/lib/x86_64-linux-gnu/libprivilege.a",
                         "./usr/lib/x86_64-linux-gnu/pkgconfig/orvix-privilege.pc"],
}

# Configuration files: the shipped tables and the log configuration.
CONFFILES = {
    "orvix-vexd": {"/etc/vexoptab", "/etc/vexerrtab", "/etc/vextapetab"},
    "orvix-annald": {"/etc/syslog.conf", "/etc/logrotate.d/annald"},
}


def changelog_version():
    with open(os.path.join(SOURCE, "debian/changelog")) as f:
        return re.match(r"orvix \(([^)]+)\)", f.readline()).group(1)


class Package(orvixtest.ScratchRoot):
    def build(self):
        """Builds the packages into the scratch root; their directory."""
        if os.environ.get("ORVIX_SKIP_DEB"):
            self.skipTest("ORVIX_SKIP_DEB is set")
        out = self.path("deb")
        r = self.run_prog(["bash", os.path.join(SOURCE, "tools/mkdeb.sh"), out, "2"],
                          text=True, timeout=900)
        if r.returncode == 77:
            self.skipTest(r.stderr.strip())
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr)[-6000:])
        self.assertNotRegex(r.stdout, r"(?m)^E: ", r.stdout[-4000:])
        self.assertEqual(os.listdir(os.path.join(SOURCE, "debian")).count("tmp"), 0,
                         "the build ran in the source tree")
        return out

    def deb(self, out, name):
        return os.path.join(out, f"{name}_{changelog_version()}_amd64.deb")

    def unpack(self, out):
        root = self.path("pkgroot")
        for name in PACKAGES:
            r = self.run_prog(["dpkg-deb", "-x", self.deb(out, name), root], text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
        return root

    def test_packages_build_cleanly_and_run_unpacked(self):
        out = self.build()
        for name, want in PACKAGES.items():
            with self.subTest(package=name):
                r = self.run_prog(["dpkg-deb", "-c", self.deb(out, name)], text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                paths = {line.split()[5] for line in r.stdout.splitlines()}
                self.assertEqual(sorted(set(want) - paths), [])
                r = self.run_prog(["dpkg-deb", "-I", self.deb(out, name), "conffiles"],
                                  text=True, timeout=60)
                got = set(r.stdout.split()) if r.returncode == 0 else set()
                self.assertEqual(got, CONFFILES.get(name, set()))
        root = self.unpack(out)
        version = changelog_version()
        for prog in ("usr/sbin/vexd", "usr/sbin/annald", "usr/bin/vextape", "usr/sbin/mkevtab",
                     "usr/sbin/privcheck"):
            with self.subTest(prog=prog):
                r = self.run_prog([f"{root}/{prog}", "-V"], text=True, timeout=10)
                self.assertEqual((r.returncode, r.stdout),
                                 (0, f"{os.path.basename(prog)} (orvix) {version}\n"))
        r = self.run_prog([f"{root}/usr/lib/orvix/bin/tail", "-1"], input=b"a\nb\n")
        self.assertEqual((r.returncode, r.stdout), (0, b"b\n"))
        # The distribution's hardening reached the link: immediate binding, PIE.
        r = self.run_prog(["readelf", "-d", f"{root}/usr/sbin/vexd"], text=True)
        self.assertIn("BIND_NOW", r.stdout)
        self.assertRegex(r.stdout, r"FLAGS_1.*\bPIE\b")
        # The libraries' package names the shared library by its soname.
        r = self.run_prog(["dpkg-deb", "-I", self.deb(out, "libprivilege1"), "shlibs"], text=True)
        self.assertEqual(r.stdout.split()[:2], ["libprivilege", "1"])

    def test_annald_checks_the_packaged_configuration(self):
        """annald -N on the packaged syslog.conf, as an administrator checks it before a reload."""
        r = self.run_prog([os.path.join(orvixtest.BIN, "annald"), "-N", "-f", "/dev/null"],
                          text=True, timeout=10)
        if r.returncode != 0 and "sage" in r.stderr:
            self.skipTest("this annald has no -N")
        out = self.build()
        root = self.unpack(out)
        with open(f"{root}/etc/syslog.conf") as f:
            conf = f.read()
        with open(f"{root}/etc/logrotate.d/annald") as f:
            rotate = f.read()
        # The logs are where a Debian host keeps them, and rotated there.
        self.assertNotIn("/var/adm/", conf + rotate)
        for log in ("/var/log/messages", "/var/log/authlog", "/var/log/maillog"):
            self.assertIn(log, conf)
            self.assertIn(log, rotate)
        # Checking reads the configuration and looks at the directories it
        # names; it creates nothing.
        r = self.run_prog([f"{root}/usr/sbin/annald", "-N", "-f", f"{root}/etc/syslog.conf"],
                          text=True, timeout=10)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))


if __name__ == "__main__":
    unittest.main()
