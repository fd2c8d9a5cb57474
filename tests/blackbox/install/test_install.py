# SPDX-License-Identifier: BSD-2-Clause
"""Black-box tests of the install: this build installed into a staging
directory (DESTDIR, always inside the test's scratch root), its tree listed
and checked, a program built against the staged library, the staged service
units verified by systemd-analyze and the logrotate snippet run by logrotate
against a real annald.
"""
import glob
import json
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


def expected_tree(prefix, libdir="lib", unitdir=None):
    """Every path an install under prefix stages, directories with a trailing "/".
    libdir is relative to the prefix; unitdir, absolute, replaces share/orvix/systemd."""
    p = prefix.strip("/")
    files = [
        "bin/vextape",
        "sbin/vexd", "sbin/annald", "sbin/mkevtab", "sbin/privcheck",
        "lib/orvix/bin/touch", "lib/orvix/bin/tail", "lib/orvix/bin/datemark",
        "lib/orvix/man/man1/touch.1", "lib/orvix/man/man1/datemark.1",
        "lib/orvix/man/man1/tail.1",
        "share/man/man1/vextape.1",
        f"{libdir}/libprivilege.a", f"{libdir}/libprivilege.so", f"{libdir}/libprivilege.so.1",
        f"{libdir}/libprivilege.so.{project_version()}", f"{libdir}/pkgconfig/orvix-privilege.pc",
        "include/orvix/privilege/privilege.h", "include/orvix/platform/captypes.h",
        "share/orvix/etc/logrotate.d/annald", "share/orvix/etc/syslog.conf",
    ]
    files += [f"share/orvix/etc/{f}" for f in source_samples()]
    files += [f"share/orvix/etc/tcb/cap/events.{t}.binary" for t in ("sys", "isv", "kernel", "site")]
    files += [f"share/man/{s}/{page}" for s in ("man5", "man8") for page in source_pages(s)]
    full = [f"{p}/{f}" for f in files]
    if unitdir:
        full += [f"{unitdir.strip('/')}/{u}" for u in source_units()]
    else:
        full += [f"{p}/share/orvix/systemd/{u}" for u in source_units()]
    out = set()
    for f in full:
        out.add(f)
        parts = f.split("/")
        for i in range(1, len(parts)):
            out.add("/".join(parts[:i]) + "/")
    return out


def installed_paths(output):
    """The paths "cmake --install" says it wrote or found up to date."""
    return re.findall(r"^-- (?:Installing|Up-to-date): (.*?)(?: -> .*)?$", output, re.M)


class Layout(InstallCase):
    def check_tree(self, stage, prefix, **dirs):
        got = self.tree(stage)
        want = expected_tree(prefix, **dirs)
        self.assertEqual(sorted(got - want), [], "installed but not expected")
        self.assertEqual(sorted(want - got), [], "expected but not installed")
        top = stage + prefix
        self.assertEqual(os.readlink(f"{top}/lib/orvix/bin/datemark"), "touch")
        for prog in ("bin/vextape", "sbin/vexd", "sbin/annald", "sbin/mkevtab",
                     "sbin/privcheck", "lib/orvix/bin/touch", "lib/orvix/bin/tail"):
            self.assertTrue(os.access(f"{top}/{prog}", os.X_OK), prog)

    def test_staged_tree(self):
        for prefix in ("/usr/local", "/opt/orvix"):
            with self.subTest(prefix=prefix):
                self.check_tree(self.install(prefix), prefix)

    def test_nothing_written_outside_destdir_and_prefix(self):
        """Without DESTDIR every file lands under the prefix; with it, under DESTDIR."""
        cases = [(f"{self.root}/p", None), ("/usr/local", f"{self.root}/stage")]
        for prefix, destdir in cases:
            with self.subTest(prefix=prefix, destdir=destdir):
                env = {k: v for k, v in self.env.items() if k != "DESTDIR"}
                if destdir:
                    env["DESTDIR"] = destdir
                r = self.run_prog(["cmake", "--install", BUILD, "--prefix", prefix], env=env,
                                  text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                paths = installed_paths(r.stdout)
                self.assertGreater(len(paths), 20, r.stdout)
                top = (destdir or "") + prefix + "/"
                self.assertEqual([q for q in paths if not q.startswith(top)], [])

    def test_standard_directories_as_a_packager_sets_them(self):
        """A build configured with a multiarch libdir and the system's unit directory."""
        build = self.path("build")
        gen = ["-GNinja"] if shutil.which("ninja") else []
        cxx = cache_value("CMAKE_CXX_COMPILER") or "c++"
        # The distribution's flags, as dpkg-buildflags gives them with every
        # hardening feature, reach the compile and the link.
        flags = dict(self.env, CFLAGS="-O2 -fstack-protector-strong -D_FORTIFY_SOURCE=3",
                     CXXFLAGS="-O2 -fstack-protector-strong -D_FORTIFY_SOURCE=3",
                     LDFLAGS="-Wl,-z,relro -Wl,-z,now")
        r = self.run_prog(["cmake", "-S", SOURCE, "-B", build] + gen + [
            "-DORVIX_TESTS=OFF", "-DCMAKE_BUILD_TYPE=None", f"-DCMAKE_CXX_COMPILER={cxx}",
            "-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_INSTALL_LIBDIR=lib/x86_64-linux-gnu",
            "-DORVIX_SYSTEMD_UNIT_DIR=/lib/systemd/system"], env=flags, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.run_prog(["cmake", "--build", build, "-j", "2"], text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr)
        # A fortify level of the distribution's own is not redefined (that
        # would be a warning in every file), and the link binds at once.
        self.assertNotIn("_FORTIFY_SOURCE", r.stdout + r.stderr)
        with open(os.path.join(build, "compile_commands.json")) as f:
            cmd = [c["command"] for c in json.load(f) if c["file"].endswith("vexd/main.cpp")][0]
        self.assertIn("-fstack-protector-strong", cmd.split())
        self.assertEqual(cmd.count("_FORTIFY_SOURCE"), 1, cmd)
        r = self.run_prog(["readelf", "-d", f"{build}/bin/vexd"], text=True)
        self.assertIn("BIND_NOW", r.stdout)
        stage = self.path("stage")
        r = self.run_prog(["cmake", "--install", build], env=dict(self.env, DESTDIR=stage),
                          text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.check_tree(stage, "/usr", libdir="lib/x86_64-linux-gnu", unitdir="/lib/systemd/system")
        with open(f"{stage}/usr/lib/x86_64-linux-gnu/pkgconfig/orvix-privilege.pc") as f:
            self.assertIn("libdir=/usr/lib/x86_64-linux-gnu\n", f.read())
        with open(f"{stage}/lib/systemd/system/vexd.service") as f:
            self.assertIn("\nExecStart=/usr/sbin/vexd -F\n", f.read())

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
                self.assertNotRegex(unit, r"@[A-Z_]+@")
                with open(f"{stage}{prefix}/lib/pkgconfig/orvix-privilege.pc") as f:
                    self.assertIn(f"prefix={prefix}\n", f.read())


class Versions(InstallCase):
    PROGRAMS = ["sbin/annald", "sbin/vexd", "bin/vextape", "sbin/mkevtab", "sbin/privcheck"]

    def test_programs_say_their_version(self):
        """-V alone prints one line and exits 0, before any table or privilege is looked at."""
        version = project_version()
        stage = self.install()
        for prog in self.PROGRAMS:
            name = os.path.basename(prog)
            with self.subTest(prog=name):
                r = self.run_prog([f"{stage}/usr/local/{prog}", "-V"], text=True, timeout=10)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (0, f"{name} (orvix) {version}\n", ""))


class BuildFlags(unittest.TestCase):
    def test_warnings_stop_the_build_only_when_asked(self):
        """-Werror comes with ORVIX_WERROR alone; no program carries its own C++ runtime."""
        werror = cache_value("ORVIX_WERROR") == "ON"
        with open(os.path.join(BUILD, "compile_commands.json")) as f:
            commands = json.load(f)
        ours = [c for c in commands if "/tests/" not in c["file"] and "/bench/" not in c["file"]]
        self.assertTrue(ours)
        for c in ours:
            self.assertEqual("-Werror" in c["command"].split(), werror, c["file"])
        links = []
        for dirpath, _, filenames in os.walk(BUILD):
            links += [os.path.join(dirpath, f) for f in filenames if f in ("link.txt", "build.ninja")]
        self.assertTrue(links)
        for p in links:
            with open(p) as f:
                text = f.read()
            self.assertNotIn("-static-libstdc++", text, p)
            self.assertNotIn("-static-libgcc", text, p)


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


def header_calls():
    """The calls the installed header declares."""
    with open(os.path.join(SOURCE, "privilege/privilege.h")) as f:
        text = f.read()
    return sorted(set(re.findall(r"^(?:ZU_NODISCARD\s+)?[a-z][\w\s]*\**\s*(zu_\w+)\(", text, re.M)))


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
    C_PROGRAM = r"""
#include "privilege/privilege.h"
#include <stdio.h>
#include <stdlib.h>
int main(void)
{
    cap_set_t a = {{0}}, b = {{0}};
    cap_state_t st = {0};
    char alias[CAP_ALIAS_SIZE];
    char *text;
    a.word[CAP_SET_WORDS - 1] = 1u << 31;
    (void)zu_cap_union(&b, &b, &a);
    (void)st;
    text = zu_cap_event_number_to_alias(1);
    printf("%d %d %d %s|\n", zu_cap_is_subset(&a, &b), zu_event_privilege_check_ruid("ANY_EVENT"),
           zu_cap_event_alias("ANY_EVENT", alias, CAP_UID_REAL), text);
    free(text);
    return 0;
}
"""

    def compilers(self):
        cxx = cache_value("CMAKE_CXX_COMPILER") or "c++"
        cc = cache_value("CMAKE_C_COMPILER") or "cc"
        extra = ["-fsanitize=address,undefined"] if cache_value("ORVIX_SANITIZE") == "ON" else []
        return cc, cxx, extra

    def pkg_flags(self, stage, *args):
        pkgconfig = find_tool("pkg-config")
        if not pkgconfig:
            self.skipTest("pkg-config is not installed")
        env = dict(self.env, PKG_CONFIG_SYSROOT_DIR=stage,
                   PKG_CONFIG_LIBDIR=f"{stage}/usr/local/lib/pkgconfig", PKG_CONFIG_PATH="")
        r = self.run_prog([pkgconfig, "--cflags", "--libs", *args, "orvix-privilege"], env=env,
                          text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        flags = r.stdout.split()
        self.assertIn(f"-I{stage}/usr/local/include/orvix", flags)
        return flags

    def test_program_builds_against_the_staged_install(self):
        stage = self.install()
        flags = self.pkg_flags(stage)
        src = self.write("p.cpp", self.PROGRAM)
        _, cxx, extra = self.compilers()
        # The static archive, as a C++ program that wants no shared library would link it.
        r = self.run_prog([cxx, "-std=c++17", "-o", self.path("p"), src,
                           f"-I{stage}/usr/local/include/orvix",
                           f"{stage}/usr/local/lib/libprivilege.a"] + extra,
                          text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        # No capability tables in the scratch root: the superuser fallback decides.
        r = self.run_prog([self.path("p")], text=True)
        want = "1 2\n" if orvixtest.is_root() else "1 0\n"
        self.assertEqual((r.returncode, r.stdout), (0, want))
        r = self.run_prog([cxx, "-std=c++17", "-o", self.path("p2"), src] + flags + extra,
                          text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_prog([self.path("p2")], text=True,
                          env=dict(self.env, LD_LIBRARY_PATH=f"{stage}/usr/local/lib"))
        self.assertEqual((r.returncode, r.stdout), (0, want))

    def test_c_program_links_the_shared_library(self):
        stage = self.install()
        flags = self.pkg_flags(stage)
        cc, _, extra = self.compilers()
        src = self.write("p.c", self.C_PROGRAM)
        r = self.run_prog([cc, "-std=c11", "-Wall", "-Wextra", "-pedantic", "-Werror", "-o",
                           self.path("p"), src] + flags + extra, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_prog(["readelf", "-d", self.path("p")], text=True)
        self.assertIn("[libprivilege.so.1]", r.stdout)
        r = self.run_prog([self.path("p")], text=True,
                          env=dict(self.env, LD_LIBRARY_PATH=f"{stage}/usr/local/lib"))
        want = "1 2 2 |\n" if orvixtest.is_root() else "1 0 0 |\n"
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, want, ""))

    def test_header_reads_as_c_and_as_cpp(self):
        """The header alone, strictly, in each dialect a user may build in."""
        stage = self.install()
        inc = f"-I{stage}/usr/local/include/orvix"
        cc, cxx, _ = self.compilers()
        src = self.write("h.c", '#include "privilege/privilege.h"\n'
                         'static int n = CAP_ALIAS_SIZE + CAP_SET_WORDS;\n'
                         'int f(void) { return n + (int)sizeof(cap_state_t); }\n')
        cases = [
            (cc, "c", ["-std=c11"]), (cc, "c", ["-std=c17"]),
            (cxx, "c++", ["-std=c++17"]), (cxx, "c++", ["-std=c++20"]),
        ]
        for comp, lang, std in cases:
            with self.subTest(lang=lang, std=std):
                r = self.run_prog([comp, "-x", lang, *std, "-Wall", "-Wextra", "-pedantic",
                                   "-Werror", "-fsyntax-only", inc, src], text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_shared_library_exports_its_header_alone(self):
        nm = find_tool("nm")
        if not nm:
            self.skipTest("nm is not installed")
        stage = self.install()
        lib = f"{stage}/usr/local/lib/libprivilege.so.1"
        r = self.run_prog(["readelf", "-d", lib], text=True)
        self.assertIn("Library soname: [libprivilege.so.1]", r.stdout)
        self.assertEqual(os.readlink(f"{stage}/usr/local/lib/libprivilege.so"), "libprivilege.so.1")
        r = self.run_prog([nm, "-D", "--defined-only", lib], text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        names = set()
        for line in r.stdout.splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[1] != "A":
                names.add(fields[2].split("@")[0])
        calls = header_calls()
        self.assertGreater(len(calls), 15)
        self.assertEqual(sorted(names), calls)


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

    # Directives of the [Service] section that are the start itself, not the sandbox.
    PLAIN = ("Type", "NotifyAccess", "GuessMainPID", "ExecStart", "ExecReload", "Restart",
             "StandardOutput")

    def test_sandbox_exposure(self):
        """Each staged unit rates at most 4.5, and every sandbox line has its reason above it."""
        analyze = find_tool("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed")
        r = self.run_prog([analyze, "security", "--help"], text=True)
        if "--offline" not in r.stdout:
            self.skipTest("this systemd-analyze cannot rate unit files offline")
        stage = self.install()
        unitdir = f"{stage}/usr/local/share/orvix/systemd"
        for u in source_units():
            with self.subTest(unit=u):
                r = self.run_prog([analyze, "security", "--offline=true", "--no-pager",
                                   f"{unitdir}/{u}"], text=True, timeout=60)
                m = re.search(r"Overall exposure level for \S+: (\d+\.\d)", r.stdout)
                self.assertIsNotNone(m, r.stdout + r.stderr)
                self.assertLessEqual(float(m.group(1)), 4.5, r.stdout)
                with open(f"{unitdir}/{u}") as f:
                    lines = f.read().split("\n")
                section = None
                for i, line in enumerate(lines):
                    if line.startswith("["):
                        section = line
                    elif section == "[Service]" and "=" in line and not line.startswith("#"):
                        key = line.split("=", 1)[0]
                        if key not in self.PLAIN:
                            self.assertTrue(lines[i - 1].startswith("# "), f"{u}: {line} has no reason")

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
