"""Black-box tests of the install: this build installed into a staging
directory (DESTDIR, always inside the test's scratch root), its tree listed
and checked, a program built against the staged library, the staged service
units verified by systemd-analyze and the logrotate snippet run by logrotate
against a real annald.
"""
import glob
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "annald"))
import orvixtest  # noqa: E402
import annaldfix  # noqa: E402

BUILD = os.environ.get("ORVIX_BUILD") or os.path.join(orvixtest.SOURCE, "build")
SOURCE = orvixtest.SOURCE


def cache_value(name):
    """A value of the build's CMake cache, or None (also while the cases are
    listed at configure time, before the cache is written)."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(rf"{re.escape(name)}:[A-Z]+=(.*)$", line)
                if m:
                    return m.group(1)
    except FileNotFoundError:
        pass
    return None


def project_version():
    return cache_value("CMAKE_PROJECT_VERSION")


def source_pages(section):
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(SOURCE, "man", section, "*")))


def source_samples():
    """The sample files of etc/, relative to it; the unit templates are installed filled in."""
    top = os.path.join(SOURCE, "etc")
    out = []
    for dirpath, _, filenames in os.walk(top):
        rel = os.path.relpath(dirpath, top)
        if rel.split(os.sep)[0] != "systemd":
            out += [os.path.normpath(os.path.join(rel, f)) for f in filenames]
    return out


def source_units():
    return sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(SOURCE, "etc/systemd/*.in")))


def find_tool(name, extra=()):
    """A tool from PATH, the system directories or the given places, or None."""
    path = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
    found = shutil.which(name, path=path)
    if found:
        return found
    for p in extra:
        if os.access(p, os.X_OK):
            return p
    return None


class InstallCase(orvixtest.ScratchRoot):
    def install(self, prefix="/usr/local", component=None):
        """Installs this build under a fresh staging directory; returns its path."""
        stage = os.path.join(self.root, "stage" + prefix.replace("/", "_"))
        self.assertTrue(os.path.isabs(stage) and stage.startswith(self.root))
        cmd = ["cmake", "--install", BUILD, "--prefix", prefix]
        if component:
            cmd += ["--component", component]
        r = self.run_prog(cmd, env=dict(self.env, DESTDIR=stage), timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return stage

    def tree(self, stage):
        """Every path under stage, relative, directories with a trailing "/"."""
        out = set()
        for dirpath, dirnames, filenames in os.walk(stage):
            rel = os.path.relpath(dirpath, stage)
            for d in dirnames:
                p = os.path.normpath(os.path.join(rel, d))
                out.add(p + ("" if os.path.islink(os.path.join(dirpath, d)) else "/"))
            for f in filenames:
                out.add(os.path.normpath(os.path.join(rel, f)))
        return out


def expected_tree(prefix):
    p = prefix.strip("/")
    files = [
        "bin/vextape",
        "sbin/vexd", "sbin/annald", "sbin/mkevtab", "sbin/privcheck",
        "lib/orvix/bin/touch", "lib/orvix/bin/tail", "lib/orvix/bin/datemark",
        "lib/orvix/man/man1/touch.1", "lib/orvix/man/man1/datemark.1",
        "lib/orvix/man/man1/tail.1",
        "share/man/man1/vextape.1",
        "lib/libprivilege.a", "lib/pkgconfig/orvix-privilege.pc",
        "include/orvix/privilege/privilege.h", "include/orvix/platform/tfac.h",
        "share/orvix/etc/logrotate.d/annald", "share/orvix/etc/syslog.conf",
    ]
    files += [f"share/orvix/etc/{f}" for f in source_samples()]
    files += [f"share/orvix/etc/tcb/cap/events.{t}.binary" for t in ("sys", "isv", "kernel", "site")]
    files += [f"share/man/{s}/{page}" for s in ("man5", "man8") for page in source_pages(s)]
    files += [f"share/orvix/systemd/{u}" for u in source_units()]
    out = {"etc/log/"}
    for f in files:
        full = f"{p}/{f}"
        out.add(full)
        parts = full.split("/")
        for i in range(1, len(parts)):
            out.add("/".join(parts[:i]) + "/")
    out.update({"etc/"})
    return out


class Layout(InstallCase):
    def test_staged_tree(self):
        for prefix in ("/usr/local", "/opt/orvix"):
            with self.subTest(prefix=prefix):
                stage = self.install(prefix)
                got = self.tree(stage)
                want = expected_tree(prefix)
                self.assertEqual(sorted(got - want), [], "installed but not expected")
                self.assertEqual(sorted(want - got), [], "expected but not installed")
                top = stage + prefix
                self.assertEqual(os.readlink(f"{top}/lib/orvix/bin/datemark"), "touch")
                for prog in ("bin/vextape", "sbin/vexd", "sbin/annald", "sbin/mkevtab",
                             "sbin/privcheck", "lib/orvix/bin/touch", "lib/orvix/bin/tail"):
                    self.assertTrue(os.access(f"{top}/{prog}", os.X_OK), prog)
                self.assertTrue(os.path.isdir(f"{stage}/etc/log"))

    def test_user_commands_stay_out_of_the_default_paths(self):
        """Nothing the host has a command or page of the same name for is in bin/ or share/man/."""
        stage = self.install()
        top = stage + "/usr/local"
        self.assertEqual(os.listdir(f"{top}/bin"), ["vextape"])
        for name in ("touch", "tail", "datemark"):
            self.assertEqual(glob.glob(f"{top}/*bin/{name}") + glob.glob(f"{top}/share/man/*/{name}.*"),
                             [], name)
        r = self.run_prog([f"{top}/lib/orvix/bin/tail", "-1"], input=b"a\nb\n")
        self.assertEqual((r.returncode, r.stdout), (0, b"b\n"))

    def test_manual_pages_carry_the_version(self):
        version = project_version()
        self.assertRegex(version or "", r"^\d+\.\d+\.\d+")
        stage = self.install()
        pages = glob.glob(f"{stage}/usr/local/share/man/*/*") + \
            glob.glob(f"{stage}/usr/local/lib/orvix/man/*/*")
        self.assertTrue(pages)
        for page in pages:
            with open(page) as f:
                text = f.read()
            if text.startswith(".so "):
                continue
            with self.subTest(page=os.path.basename(page)):
                th = [ln for ln in text.splitlines() if ln.startswith(".TH ")]
                self.assertEqual(len(th), 1)
                self.assertIn(f'"orvix {version}"', th[0])
        r = self.run_prog(["sh", "-c", f'grep -h "^Version:" {stage}/usr/local/lib/pkgconfig/*.pc'],
                          text=True)
        self.assertEqual(r.stdout, f"Version: {version}\n")

    def test_installed_files_name_the_prefix(self):
        for prefix in ("/usr/local", "/opt/orvix"):
            with self.subTest(prefix=prefix):
                stage = self.install(prefix)
                with open(f"{stage}{prefix}/share/orvix/systemd/vexd.service") as f:
                    unit = f.read()
                self.assertIn(f"\nExecStart={prefix}/sbin/vexd -F\n", unit)
                self.assertNotIn("@", unit)
                with open(f"{stage}{prefix}/lib/pkgconfig/orvix-privilege.pc") as f:
                    self.assertIn(f"prefix={prefix}\n", f.read())


class CapTables(InstallCase):
    TABLES = ["cap_alias_defs", "events", "events.isv.binary", "events.kernel.binary",
              "events.site.binary", "events.sys.binary"]

    def test_installed_only_on_request(self):
        if cache_value("ORVIX_INSTALL_CAP_TABLES") == "ON":
            self.skipTest("this build puts the capability tables into every install")
        stage = self.install()
        self.assertFalse(os.path.exists(f"{stage}/etc/tcb"))
        stage = self.install(component="captables")
        self.assertEqual(sorted(os.listdir(f"{stage}/etc/tcb/cap")), self.TABLES)
        for t in self.TABLES:
            mode = stat.S_IMODE(os.stat(f"{stage}/etc/tcb/cap/{t}").st_mode)
            self.assertEqual(mode, 0o644, t)

    def test_make_install_asks_for_them_only_when_told(self):
        """The Makefile's install adds the tables for INSTALL_CAP_TABLES=ON, whatever DESTDIR is."""
        cases = [
            ([], False),
            ([f"DESTDIR={self.root}/stage"], False),
            (["INSTALL_CAP_TABLES=ON"], True),
            ([f"DESTDIR={self.root}/stage", "INSTALL_CAP_TABLES=ON"], True),
        ]
        # A make of its own, not a part of the make that may be running the tests.
        env = {k: v for k, v in self.env.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        for args, want in cases:
            with self.subTest(args=args):
                r = self.run_prog(["make", "-s", "-n", "-C", SOURCE, "install"] + args,
                                  env=env, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual("--component captables" in r.stdout, want, r.stdout)


class Library(InstallCase):
    PROGRAM = r"""
#include "privilege/privilege.h"
#include <cstdio>
int main()
{
    cap_set_t a{}, b{};
    a.word[0] = 1u << 10;
    (void)zu_cap_union(&b, &b, &a);
    std::printf("%d %d\n", zu_cap_is_subset(&a, &b), zu_event_privilege_check_ruid("ANY_EVENT"));
    return 0;
}
"""

    def test_program_builds_against_the_staged_install(self):
        pkgconfig = find_tool("pkg-config")
        if not pkgconfig:
            self.skipTest("pkg-config is not installed")
        stage = self.install()
        env = dict(self.env, PKG_CONFIG_SYSROOT_DIR=stage,
                   PKG_CONFIG_LIBDIR=f"{stage}/usr/local/lib/pkgconfig", PKG_CONFIG_PATH="")
        r = self.run_prog([pkgconfig, "--cflags", "--libs", "orvix-privilege"], env=env, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        flags = r.stdout.split()
        self.assertIn(f"-I{stage}/usr/local/include/orvix", flags)
        src = self.write("p.cpp", self.PROGRAM)
        cxx = cache_value("CMAKE_CXX_COMPILER") or "c++"
        extra = ["-fsanitize=address,undefined"] if cache_value("ORVIX_SANITIZE") == "ON" else []
        r = self.run_prog([cxx, "-std=c++17", "-o", self.path("p"), src] + flags + extra,
                          text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        # No capability tables in the scratch root: the superuser fallback decides.
        r = self.run_prog([self.path("p")], text=True)
        want = "1 2\n" if orvixtest.is_root() else "1 0\n"
        self.assertEqual((r.returncode, r.stdout), (0, want))


class Units(InstallCase):
    def test_systemd_analyze_verify(self):
        analyze = find_tool("systemd-analyze")
        host_units = "/usr/lib/systemd/system"
        if not analyze:
            self.skipTest("systemd-analyze is not installed")
        if not os.path.exists(f"{host_units}/sysinit.target"):
            self.skipTest("the host has no systemd units to verify against")
        stage = self.install()
        units = sorted(os.listdir(f"{stage}/usr/local/share/orvix/systemd"))
        self.assertEqual(units, source_units())
        self.assertIn("vexd.service", units)
        # The staged tree as the root the units are verified in: the host's
        # own units for their dependencies, ours where an administrator puts them.
        shutil.copytree(host_units, f"{stage}{host_units}", symlinks=True)
        os.makedirs(f"{stage}/etc/systemd/system")
        for u in units:
            shutil.copy(f"{stage}/usr/local/share/orvix/systemd/{u}", f"{stage}/etc/systemd/system/")
            self.host_commands_into(stage, f"{stage}/etc/systemd/system/{u}")
        env = dict(self.env, MANPATH=f"{stage}/usr/local/share/man", SYSTEMD_LOG_LEVEL="notice")
        r = self.run_prog([analyze, "verify", f"--root={stage}"] + units, env=env, text=True,
                          timeout=60)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def host_commands_into(self, stage, unit):
        """Copies the host's commands that the unit runs (such as /bin/kill) into the root."""
        with open(unit) as f:
            for line in f:
                m = re.match(r"Exec\w+=[-@:+!]*(/\S+)", line)
                if not m or m.group(1).startswith("/usr/local/"):
                    continue
                cmd = m.group(1)
                if os.path.exists(cmd) and not os.path.exists(stage + cmd):
                    os.makedirs(os.path.dirname(stage + cmd), exist_ok=True)
                    shutil.copy(cmd, stage + cmd)


LOGROTATE = find_tool("logrotate", ["/opt/orvix-ci/logrotate/usr/sbin/logrotate"])


class Logrotate(InstallCase):
    def setUp(self):
        super().setUp()
        if not LOGROTATE:
            self.skipTest("logrotate is not installed")
        with open(os.path.join(SOURCE, "etc/logrotate.d/annald")) as f:
            self.snippet = f.read()

    def logrotate(self, *args, conf):
        lib = os.path.join(os.path.dirname(os.path.dirname(LOGROTATE)), "lib")
        env = dict(self.env, LD_LIBRARY_PATH=lib) if LOGROTATE.startswith("/opt/") else self.env
        return self.run_prog([LOGROTATE, "-s", self.path("state")] + list(args) + [conf],
                             env=env, text=True, timeout=60)

    def test_snippet_reads_cleanly(self):
        conf = self.write("logrotate.conf", self.snippet)
        r = self.logrotate("-d", conf=conf)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotRegex(r.stdout + r.stderr, r"(?i)error")
        for f in ("/var/adm/messages", "/var/adm/authlog", "/var/adm/maillog"):
            self.assertIn(f, r.stdout + r.stderr)

    def rooted(self, d):
        """The snippet with its files and pid file under the daemon's root."""
        text = self.snippet.replace("/var/adm/", d.path("var/adm") + "/")
        return self.write("logrotate.conf", text.replace("/etc/syslog.pid", d.path("etc/syslog.pid")))

    def test_rotation_reopens_the_files(self):
        d = annaldfix.LogRoot(self)
        msgs = d.path("var/adm/messages")
        d.conf(f"*.info\t{msgs}\n")
        d.start()
        self.assertTrue(orvixtest.wait_until(lambda: os.path.exists(d.path("etc/syslog.pid")), 10))
        d.send("<13>first: before the rotation")
        self.assertTrue(orvixtest.wait_until(lambda: "before" in d.text("var/adm/messages"), 10))
        r = self.logrotate("-f", conf=self.rooted(d))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("before", d.text("var/adm/messages.1"))
        d.send("<13>second: after the rotation")
        self.assertTrue(orvixtest.wait_until(
            lambda: os.path.exists(msgs) and "after" in d.text("var/adm/messages"), 10),
            d.debug_out()[-2000:])
        self.assertNotIn("after", d.text("var/adm/messages.1"))

    def test_stale_pid_file_signals_nobody(self):
        d = annaldfix.LogRoot(self)
        other = self.spawn(["sleep", "60"])
        for text in (f"{other.pid}\n", "not a number\n", f"{other.pid} {other.pid}\n"):
            with self.subTest(pid_file=text):
                d.write("var/adm/messages", "an old line\n")
                d.write("etc/syslog.pid", text)
                r = self.logrotate("-f", conf=self.rooted(d))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIsNone(other.poll(), "a process that is not annald got SIGHUP")


if __name__ == "__main__":
    unittest.main()
