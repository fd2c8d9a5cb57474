"""annald under hostile or unlucky conditions: signals in the middle of a
burst, outputs and inputs that never drain or never end, floods that would
fork without limit, links planted where the daemon writes, senders that loop
or fold into each other, a full disk, unreadable configurations and a second
daemon."""
import os
import re
import signal
import shutil
import socket
import subprocess
import time
import unittest

import orvixtest
from annaldfix import AnnaldCase, MYHOST, STAMP_RE as STAMP, line, udp_sender_name

TOKEN = re.compile(r"tok-[\w-]+")


def tokens(text):
    return TOKEN.findall(text)


def children(pid):
    """Process ids whose parent is pid."""
    kids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    kids.append(int(name))
        except (OSError, ValueError, IndexError):
            pass
    return kids


class Signals(AnnaldCase):
    def test_messages_sent_after_a_sighup_follow_the_new_configuration(self):
        d = self.d
        d.conf("*.debug\t{root}/log/r0\n")
        d.start()
        for r in range(1, 6):
            # Keep the daemon busy, then re-configure in the middle of the burst.
            for i in range(100):
                d.send(f"<13>busy-{r}-{i:03d}")
            d.conf(f"*.debug\t{{root}}/log/r{r}\n")
            os.kill(d.pid, signal.SIGHUP)
            for i in range(20):
                d.send(f"<13>tok-after-{r}-{i:02d}")
            d.wait_text(f"log/r{r}", f"tok-after-{r}-19")
            with self.subTest(round=r):
                self.assertEqual(tokens(d.text(f"log/r{r}")),
                                 [f"tok-after-{r}-{i:02d}" for i in range(20)])
                self.assertNotIn(f"tok-after-{r}-", d.text(f"log/r{r - 1}"))



class KernelChannel(AnnaldCase):
    def test_the_last_writer_leaving_costs_nothing_and_the_next_is_logged(self):
        d = self.d
        d.conf("kern.debug\t{root}/log/kern\n")
        d.start()
        fifo = d.path("dev/error")
        w = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        os.write(w, b"<6>tok-first writer\n")
        d.wait_text("log/kern", "tok-first")
        # Now nobody but the daemon has the FIFO open for writing.
        os.close(w)
        os.close(d.kernfd)
        d.kernfd = os.open("/dev/null", os.O_RDONLY)
        before = orvixtest.cpu_seconds(d.pid)
        trace = len(d.debug_out())
        orvixtest.wait_until(lambda: False, 1.0)
        self.assertLess(orvixtest.cpu_seconds(d.pid) - before, 0.2)
        self.assertLess(len(d.debug_out()) - trace, 2000)
        w = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, w)
        os.write(w, b"<6>tok-second writer\n")
        d.wait_text("log/kern", "tok-second")
        self.assertEqual(tokens(d.text("log/kern")), ["tok-first", "tok-second"])



class StartUp(AnnaldCase):
    def test_a_second_daemon_is_refused_and_leaves_the_first_alone(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        first = d.start()
        sock = os.stat(d.sock).st_ino
        for args in (["-d"], []):
            with self.subTest(args=args):
                r = self.run_prog([orvixtest.prog("annald")] + args, env=d.env)
                self.assertEqual(r.returncode, 1)
                self.assertIn(f"annald: another annald (process {first.pid}) holds "
                              f"{d.path('etc/syslog.pid')}", r.stderr.decode())
                self.assertEqual(os.stat(d.sock).st_ino, sock)
                self.assertEqual(d.text("etc/syslog.pid"), f"{first.pid}\n")
        d.send("<13>tok-still-first")
        d.wait_text("log/all", "tok-still-first")

    def test_the_launcher_waits_for_the_sockets_and_tells_a_failure(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        missing = d.path("nodir/sock")
        for args in (["-d"], []):
            with self.subTest(args=args):
                r = self.run_prog([orvixtest.prog("annald"), "-p" + missing] + args, env=d.env)
                self.assertEqual(r.returncode, 1)
                self.assertIn(f"annald: cannot create {missing}: No such file or directory",
                              r.stderr.decode())
        # A start that works: the socket is there by the time the launcher exits.
        r = self.run_prog([orvixtest.prog("annald")], env=d.env)
        pid = int(d.text("etc/syslog.pid"))
        self.track_pid(pid)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertTrue(os.path.exists(d.sock))
        d.send("<13>tok-ready")
        d.wait_text("log/all", "tok-ready")

    def test_the_pid_file_is_never_written_or_chmoded_through_a_link(self):
        cases = [
            ("link to a file", lambda d: os.symlink(d.write("victim", "precious\n", 0o600),
                                                    d.path("etc/syslog.pid"))),
            ("directory", lambda d: os.mkdir(d.path("etc/syslog.pid"), 0o755)),
            ("dangling link", lambda d: os.symlink(d.path("created"), d.path("etc/syslog.pid"))),
        ]
        for name, plant in cases:
            with self.subTest(name):
                d = self.logroot(name.replace(" ", "_"))
                plant(d)
                d.conf("*.debug\t{root}/log/all\n")
                d.start()
                d.send("<13>tok-runs")
                d.wait_text("log/all", "tok-runs")
                self.assertIn("syslog.pid: not a regular file; running without a process-id file",
                              d.text("dev/syscon"))
                if os.path.exists(d.path("victim")):
                    self.assertEqual(d.text("victim"), "precious\n")
                    self.assertEqual(os.stat(d.path("victim")).st_mode & 0o777, 0o600)
                if os.path.isdir(d.path("etc/syslog.pid")):
                    self.assertEqual(os.stat(d.path("etc/syslog.pid")).st_mode & 0o777, 0o755)
                self.assertFalse(os.path.exists(d.path("created")))
                d.stop()



# Runs a command in network and mount namespaces of its own with the
# directory $1 mounted read-only: a file system annald cannot write, even as
# root.  The network namespace keeps the host's syslog port out of reach.
READONLY = ["unshare", "-m", "-n", "--propagation", "private", "sh", "-c",
            'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && shift && exec "$@"',
            "sh"]


class SingleInstance(AnnaldCase):
    """One daemon per socket, whatever the state of the process-id file."""

    def test_a_second_daemon_is_refused_however_the_pid_file_stands(self):
        if not orvixtest.is_root():
            self.skipTest("needs root for namespaces and a read-only mount")
        cases = [
            # (name, prepares the root and gives the command prefix, message of the second)
            ("normal", lambda d: [], "annald: another annald (process {pid}) holds {pidfile}"),
            ("missing", self._missing, "annald: another annald is running on {sock}"),
            ("read-only", self._readonly, "annald: another annald holds {pidfile}"),
        ]
        for name, prepare, message in cases:
            with self.subTest(name):
                d = self.logroot(name)
                conf = d.write("conf/syslog.conf", "*.debug\t{root}/log/all\n".replace(
                    "{root}", d.dir))
                wrap = prepare(d)
                first = d.start("-f" + conf, netns=wrap or None)
                sock = os.stat(d.sock).st_ino
                for args in (["-d"], []):
                    r = self.run_prog(wrap + [orvixtest.prog("annald"), "-f" + conf] + args,
                                      env=d.env)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(message.format(pid=first.pid, pidfile=d.path("etc/syslog.pid"),
                                                 sock=d.sock), r.stderr.decode())
                    self.assertEqual(os.stat(d.sock).st_ino, sock)
                d.send(f"<13>tok-still-first-{name}")
                d.wait_text("log/all", f"tok-still-first-{name}")
                self.assertIsNone(first.poll())
                if name == "read-only":
                    self.assertEqual(d.text("etc/syslog.pid"), "424242\n")
                    self.assertIn(f"cannot write {d.path('etc/syslog.pid')}: Read-only file system",
                                  d.text("dev/syscon"))
                if name == "missing":
                    self.assertIn(f"cannot write {d.path('etc/syslog.pid')}: No such file or "
                                  "directory", d.text("dev/syscon"))
                d.stop()

    @staticmethod
    def _missing(d):
        """No directory for the process-id file (nor for services: a network of its own)."""
        shutil.rmtree(d.path("etc"))
        return ["unshare", "-n"]

    @staticmethod
    def _readonly(d):
        """The process-id file's directory on a read-only mount, an old file in it."""
        d.write("etc/syslog.pid", "424242\n")
        return READONLY + [d.path("etc")]

    def test_a_failed_start_leaves_no_pid_file_it_made(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        missing = d.path("nodir/sock")
        pidfile = d.path("etc/syslog.pid")
        for args in (["-d"], []):
            with self.subTest(args=args):
                r = self.run_prog([orvixtest.prog("annald"), "-p" + missing] + args, env=d.env)
                self.assertEqual(r.returncode, 1)
                self.assertFalse(os.path.exists(pidfile))
        # A file left by an earlier daemon is not this start's to remove.
        d.write("etc/syslog.pid", "424242\n")
        r = self.run_prog([orvixtest.prog("annald"), "-p" + missing], env=d.env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(d.text("etc/syslog.pid"), "424242\n")


class Outputs(AnnaldCase):
    def test_a_terminal_that_never_drains_stalls_nothing(self):
        d = self.d
        stuck = d.pty("stuck")
        stuck.fill()
        d.conf("*.debug\t{root}/dev/stuck\n*.debug\t{root}/log/all\n")
        d.start()
        for i in range(200):
            d.send(f"<13>tok-S{i:03d}")
        d.wait_text("log/all", "tok-S199")
        self.assertEqual(tokens(d.text("log/all")), [f"tok-S{i:03d}" for i in range(200)])
        # Once the terminal drains, it takes lines again and hears what it missed.
        stuck.read(timeout=0.5)
        d.send("<13>tok-drained")
        got = stuck.read(b"tok-drained", timeout=5)
        self.assertIn(b"tok-drained", got)
        d.wait_text("log/all", re.compile(r"annald:<5\.3> \S*/dev/stuck: \d+ messages dropped "
                                          r"while it took no writes"))
        # Shutdown never waits on the terminal either.
        stuck.fill()
        t0 = time.monotonic()
        self.assertEqual(d.stop(), 0)
        self.assertLess(time.monotonic() - t0, 5)

    def test_a_console_that_never_drains_stalls_nothing_before_configuration(self):
        d = self.d
        os.unlink(d.path("dev/syscon"))
        cons = d.pty("syscon")
        cons.fill()
        d.start()  # no configuration: everything goes to the console
        for i in range(50):
            d.send(f"<13>tok-C{i:02d}")
        d.conf("*.debug\t{root}/log/all\n")
        d.hup()
        d.send("<13>tok-configured")
        d.wait_text("log/all", "tok-configured")
        t0 = time.monotonic()
        self.assertEqual(d.stop(), 0)
        self.assertLess(time.monotonic() - t0, 5)

    def test_outputs_that_are_no_file_or_terminal_are_reported_and_unused(self):
        d = self.d
        os.mkfifo(d.path("log/fifo"))
        os.mkfifo(d.path("log/readfifo"))
        reader = os.open(d.path("log/readfifo"), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        os.mkdir(d.path("log/dir"))
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(d.path("log/sock"))
        d.conf("*.debug\t{root}/log/all\n*.debug\t{root}/log/fifo\n"
               "*.debug\t{root}/log/readfifo\n*.debug\t{root}/log/dir\n"
               "*.debug\t{root}/log/sock\n")
        d.start()
        d.send("<13>tok-past-them")
        d.wait_text("log/all", "tok-past-them")
        d.hup()  # a re-read opens them again, and must not hang either
        d.send("<13>tok-after-hup")
        d.wait_text("log/all", "tok-after-hup")
        # The first reading reports to the console, the re-read to log/all,
        # each report naming the configuration line.
        conf = d.path("etc/syslog.conf")
        for where in ("dev/syscon", "log/all"):
            reports = re.findall(r"annald:<5\.3> (.*?)\r?$", d.text(where), re.M)
            for n, rel, why in ((2, "fifo", "No such device or address"),
                                (3, "readfifo", "not a file or a terminal"),
                                (4, "dir", "Is a directory"),
                                (5, "sock", "No such device or address")):
                with self.subTest(where=where, output=rel):
                    self.assertIn(f"{conf}:{n}: {d.path('log/' + rel)}: {why}", reports)

    def test_a_full_disk_never_glues_two_lines(self):
        if not orvixtest.is_root():
            self.skipTest("needs root to mount a small file system")
        d = self.d
        mnt = d.path("small")
        os.mkdir(mnt)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mnt],
                       check=True, timeout=10)
        self.addCleanup(subprocess.run, ["umount", "-l", mnt], timeout=10)
        # Leave a few kilobytes, then fill them with log lines.
        with open(os.path.join(mnt, "filler"), "wb") as f:
            try:
                f.write(b"x" * 60 * 1024)
            except OSError:
                pass
        d.conf("*.err\t{root}/log/errs\nuser.debug\t{root}/small/log\n")
        d.start()
        for i in range(400):
            d.send(f"<13>tok-full-{i:03d} " + "y" * 150)
            if i % 20 == 19 and "No space left" in d.text("log/errs"):
                break
        d.wait_text("log/errs", "small/log: No space left on device")
        # Space comes back; a re-read takes the file into use again.
        os.unlink(os.path.join(mnt, "filler"))
        d.hup()
        d.send("<13>tok-after-space " + "z" * 10)
        d.wait_text("small/log", "tok-after-space")
        record = re.compile(STAMP + " " + re.escape(MYHOST) + r" <1\.5>tok-[\w-]+ [yz]+\Z")
        lines = d.text("small/log").split("\n")
        self.assertEqual(lines[-1], "")
        torn = [ln for ln in lines[:-1] if not record.match(ln)]
        self.assertLessEqual(len(torn), 1, torn)
        for ln in torn:
            self.assertNotIn("tok-after-space", ln)
        self.assertRegex(lines[-2], r"tok-after-space z+\Z")



class Delivery(AnnaldCase):
    def test_a_flood_of_emergencies_forks_at_most_32_children(self):
        d = self.d
        lines = [f"pts{i}" for i in range(6)]
        for ln in lines:
            d.pty(ln).fill()  # every delivery child waits on its terminal
        d.users(*[(f"user{i}", ln) for i, ln in enumerate(lines)])
        d.conf("*.emerg\t*\n*.err\t{root}/log/errs\n*.debug\t{root}/log/all\n")
        d.start("-m1")
        most = 0
        for i in range(300):
            d.send_udp(f"<8>tok-E{i:03d}")
            if i % 10 == 0:
                most = max(most, len(children(d.pid)))
        d.wait_text("log/all", "tok-E299")
        most = max(most, len(children(d.pid)))
        self.assertLessEqual(most, 32)
        self.assertGreater(most, 0)
        # The skips are reported at the next alarm tick (6 seconds with -m1).
        d.wait_text("log/errs", re.compile(r"annald:<5\.3> \d+ deliveries to terminals "
                                           r"skipped: 32 already under way"), timeout=15)

    def test_line_names_never_lead_the_banner_outside_a_terminal(self):
        d = self.d
        victim = d.write("victi", "precious\n")
        plain = d.write("dev/plain", "")
        os.mkfifo(d.path("dev/fifo"))
        reader = os.open(d.path("dev/fifo"), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        os.makedirs(d.path("dev/pts"))
        good = d.pty("pts/7")
        d.users(("mallory", "../victi"), ("mallory", "/etc/pas"), ("mallory", "a/../../"),
                ("mallory", "plain"), ("mallory", "fifo"), ("alice", "pts/7"))
        d.conf("*.emerg\t*\n*.debug\t{root}/log/all\n")
        d.start()
        d.send("<8>tok-wall")
        self.assertIn(b"tok-wall", good.read(b"tok-wall"))
        d.wait_text("log/all", "tok-wall")
        orvixtest.wait_until(lambda: not children(d.pid), 5)
        self.assertEqual(d.text("victi"), "precious\n")
        self.assertEqual(d.text("dev/plain"), "")
        try:
            heard = os.read(reader, 100)
        except BlockingIOError:
            heard = b""
        self.assertEqual(heard, b"")



class Senders(AnnaldCase):
    def test_a_remote_message_never_swallows_the_same_local_text(self):
        d = self.d
        d.conf("*.debug\t{root}/log/all\n")
        d.start()
        same = "<13>Jan  2 03:04:05 tok-same: disk full"
        d.send_udp(same)
        d.wait_text("log/all", "tok-same")
        for _ in range(3):
            d.send(same)
        d.send("<13>tok-end")
        d.wait_text("log/all", "tok-end")
        remote = udp_sender_name("127.0.0.1")
        got = [ln[16:] for ln in d.lines("log/all") if "restart" not in ln]
        self.assertEqual(got, [f"{remote} tok-same:<1.5> disk full",
                               f"{MYHOST} tok-same:<1.5> disk full",
                               f"{MYHOST} <1.5>last message repeated 2 times",
                               f"{MYHOST} <1.5>tok-end"])

    def test_forwarding_to_oneself_logs_once_more_and_stops(self):
        d = self.d
        d.conf("*.debug\t@127.0.0.1\n*.debug\t{root}/log/all\n")
        d.start()
        d.send("<13>tok-loop")
        d.wait_text("log/all", "tok-loop")
        orvixtest.wait_until(lambda: d.text("log/all").count("tok-loop") >= 2, 5)
        # Long enough for a loop to have sent the line round many times.
        orvixtest.wait_until(lambda: False, 1.0)
        remote = udp_sender_name("127.0.0.1")
        got = [ln[16:] for ln in d.lines("log/all") if "tok-loop" in ln]
        self.assertEqual(got, [f"{MYHOST} <1.5>tok-loop", f"{remote} <1.5>tok-loop"])



class Configuration(AnnaldCase):
    def test_an_unreadable_configuration_gives_the_built_in_lines_and_a_report(self):
        d = self.d
        tty = d.pty("pts61")
        d.users(("ops", "pts61"))
        confdir = d.path("conf.d")
        os.mkdir(confdir)
        d.start("-f" + confdir)
        d.send("<8>tok-emerg-1")
        d.wait_text("dev/syscon", "tok-emerg-1")
        self.assertIn(f"annald:<5.3> {confdir}: not a regular file", d.text("dev/syscon"))
        # On a re-read the built-in lines are in force: errors to the console,
        # emergencies to everybody, the rest nowhere.
        d.conf("*.debug\t{root}/log/all\n")
        d.stop()
        d.start()
        os.unlink(d.path("etc/syslog.conf"))
        os.mkdir(d.path("etc/syslog.conf"))
        before = d.text("dev/syscon")
        d.hup()
        d.send("<13>tok-notice")
        d.send("<11>tok-err")
        d.send("<8>tok-emerg-2")
        d.wait_text("dev/syscon", "tok-emerg-2")
        cons = d.text("dev/syscon")[len(before):]
        self.assertIn(f"annald:<5.3> {d.path('etc/syslog.conf')}: not a regular file", cons)
        self.assertEqual(tokens(cons), ["tok-err", "tok-emerg-2"])
        self.assertIn(b"tok-emerg-2", tty.read(b"tok-emerg-2"))
        self.assertNotIn("tok-notice", d.text("log/all"))


if __name__ == "__main__":
    unittest.main()
