#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""bench/stream/run.py -- annald's TCP and TLS intake and a relay's forwarding,
against floors measured in the same run.

1. TCP intake: four connections send octet-counted frames into annald
   (-l tcp:, one FILE entry), and into the floor (stream_bench floor: poll,
   read, one writev of every whole frame per round). Target: annald at least
   0.8 of the floor.
2. TLS intake: the same into annald -l tls: (mutual TLS). Target: at least
   0.6 of annald's own TCP figure.
3. A relay (-r) forwarding RELAYCOUNT messages (default 1,000,000) taken
   over TCP to a collector over TLS, against the same relay forwarding over
   TCP. Target: at least 0.5. A relay passes on only what comes from another
   host, so the relay and the collector run in a network namespace of their
   own (named after this run's process id), which the senders reach over a
   veth pair; without root this part is left out.

The receivers (annald, the relay and the collector, the floor) share the
last CPU; the senders run on the others (on a 2-core machine, the other
one). Each figure is the median of REPS repetitions (default 3), the sides
alternating in order. Rates are messages per second, from the first
sender's start to the last line written. Environment: ORVIX_BIN,
ORVIX_SOURCE, REPS, COUNT (frames per connection), RELAYCOUNT.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BIN = os.environ["ORVIX_BIN"]
SRC = os.environ.get("ORVIX_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(BIN, "stream_bench")
ANNALD = os.path.join(BIN, "annald")
REPS = int(os.environ.get("REPS", "3"))
COUNT = int(os.environ.get("COUNT", "500000"))
RELAYCOUNT = int(os.environ.get("RELAYCOUNT", "1000000"))
CONNS = 4

cpus = sorted(os.sched_getaffinity(0))
RECV = str(cpus[-1])
SEND = ",".join(str(c) for c in (cpus[:-1] or cpus))


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10, host="127.0.0.1"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise SystemExit(f"stream bench: nothing listens on {port}")


class Lines:
    """Counts the lines of a file as it grows."""

    def __init__(self, path):
        self.path, self.off, self.n = path, 0, 0

    def count(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.off)
                data = f.read()
        except FileNotFoundError:
            return self.n
        self.off += len(data)
        self.n += data.count(b"\n")
        return self.n

    def wait(self, n, timeout=300):
        end = time.monotonic() + timeout
        while self.count() < n:
            if time.monotonic() > end:
                raise SystemExit(f"stream bench: {self.path} has {self.n} of {n} lines")
            time.sleep(0.01)
        return time.monotonic()


class Daemon:
    """annald in a root of its own, detached; killed by its process id."""

    def __init__(self, top, name, conf, *args, netns=None):
        self.dir = os.path.join(top, name)
        for d in ("etc", "dev", "var/adm"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        with open(os.path.join(self.dir, "etc/services"), "w") as f:
            f.write(f"syslog\t\t{free_port(socket.SOCK_DGRAM)}/udp\n")
        open(os.path.join(self.dir, "dev/syscon"), "w").close()
        with open(os.path.join(self.dir, "etc/syslog.conf"), "w") as f:
            f.write(conf.replace("{root}", self.dir))
        self.out = os.path.join(self.dir, "out")
        env = dict(os.environ, ORVIX_ROOT=self.dir, TZ="UTC")
        pre = ["ip", "netns", "exec", netns] if netns else []
        subprocess.run(pre + ["taskset", "-c", RECV, ANNALD, "-m0"] + list(args), env=env,
                       check=True, timeout=20)
        with open(os.path.join(self.dir, "etc/syslog.pid")) as f:
            self.pid = int(f.read())

    def tls(self, certdir):
        dest = os.path.join(self.dir, "etc/annald/tls")
        shutil.copytree(certdir, dest)
        return self

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def senders(port, per, cadir=None, host="127.0.0.1"):
    return [subprocess.Popen(["taskset", "-c", SEND, TOOL, "send", host, str(port), str(per),
                              cadir or "-"]) for _ in range(CONNS)]


def finish(procs):
    for p in procs:
        if p.wait(timeout=300) != 0:
            raise SystemExit("stream bench: a sender failed")


def intake(top, mode, certs):
    """Messages per second into the floor or into annald over TCP or TLS."""
    port = free_port()
    total = CONNS * COUNT
    if mode == "floor":
        out = os.path.join(top, "floor.out")
        floor = subprocess.Popen(["taskset", "-c", RECV, TOOL, "floor", str(port), str(CONNS), out],
                                 stdout=subprocess.PIPE)
        floor.stdout.readline()
        lines = Lines(out)
        t0 = time.monotonic()
        procs = senders(port, COUNT)
        t1 = lines.wait(total)
        finish(procs)
        floor.wait(timeout=30)
        return total / (t1 - t0)
    listen = "tcp" if mode == "tcp" else "tls"
    name = f"intake-{mode}-{port}"
    d = Daemon(top, name, "*.debug\t{root}/out\n")
    if mode == "tls":
        shutil.copytree(os.path.join(certs, "localhost"), os.path.join(d.dir, "etc/annald/tls"))
    d.stop()
    d = Daemon(top, name, "*.debug\t{root}/out\n", "-l", f"{listen}:127.0.0.1:{port}")
    try:
        wait_port(port)
        lines = Lines(d.out)
        base = lines.count()
        t0 = time.monotonic()
        procs = senders(port, COUNT, os.path.join(certs, "client") if mode == "tls" else None)
        t1 = lines.wait(base + total)
        finish(procs)
        return total / (t1 - t0)
    finally:
        d.stop()


class Namespace:
    """A network namespace reached from here over a veth pair: HOST here, INSIDE there."""

    HOST, INSIDE = "10.222.1.1", "10.222.1.2"

    def __init__(self):
        self.name = f"osb{os.getpid()}"
        self.link = self.name + "a"
        ip("netns", "add", self.name)
        ip("link", "add", self.link, "type", "veth", "peer", "name", self.name + "b")
        ip("link", "set", self.name + "b", "netns", self.name)
        ip("addr", "add", self.HOST + "/30", "dev", self.link)
        ip("link", "set", self.link, "up")
        for args in (["link", "set", "lo", "up"],
                     ["addr", "add", self.INSIDE + "/30", "dev", self.name + "b"],
                     ["link", "set", self.name + "b", "up"]):
            ip("-n", self.name, *args)

    def remove(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=10)
        subprocess.run(["ip", "link", "del", self.link], capture_output=True, timeout=10)


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True, timeout=10)


def relay(top, mode, certs, relayflags, ns):
    """Messages per second from a relay's TCP listener through it to a collector,
    both in the namespace `ns`, the collector on its loopback."""
    cport, rport = free_port(), free_port()
    coll = Daemon(top, f"coll-{mode}-{cport}", "*.debug\t{root}/out\n", netns=ns.name)
    rel = Daemon(top, f"relay-{mode}-{rport}", "", netns=ns.name)
    coll.stop()
    rel.stop()
    for d in (coll, rel):
        shutil.rmtree(os.path.join(d.dir, "etc/annald"), ignore_errors=True)
    shutil.copytree(os.path.join(certs, "localhost"), os.path.join(coll.dir, "etc/annald/tls"))
    shutil.copytree(os.path.join(certs, "client"), os.path.join(rel.dir, "etc/annald/tls"))
    coll = Daemon(top, f"coll-{mode}-{cport}", "*.debug\t{root}/out\n", "-l",
                  f"{mode}:127.0.0.1:{cport}", netns=ns.name)
    rel = Daemon(top, f"relay-{mode}-{rport}", f"*.debug\t@{mode}://127.0.0.1:{cport}\n",
                 "-l", f"tcp:{ns.INSIDE}:{rport}", *relayflags, netns=ns.name)
    try:
        wait_port(rport, host=ns.INSIDE)
        lines = Lines(coll.out)
        # Both restart lines (the collector's and the relay's) are in before the run.
        base = lines.wait(2, 20) and lines.count()
        per = RELAYCOUNT // CONNS
        t0 = time.monotonic()
        procs = senders(rport, per, host=ns.INSIDE)
        t1 = lines.wait(base + per * CONNS, 600)
        finish(procs)
        return per * CONNS / (t1 - t0)
    finally:
        rel.stop()
        coll.stop()


def main():
    for prog in (TOOL, ANNALD):
        if not os.access(prog, os.X_OK):
            print(f"stream bench: {prog} missing")
            return 1
    top = tempfile.mkdtemp(prefix="orvix-streambench-")
    certs = os.path.join(top, "certs")
    subprocess.run(["sh", os.path.join(SRC, "tests/lib/mkcerts.sh"), certs,
                    "localhost=127.0.0.1", "client"], check=True, timeout=60)
    usage = subprocess.run([ANNALD, "-?"], capture_output=True, text=True).stderr
    relayflags = ["-r"] if "[-r]" in usage else []
    print(f"receivers on CPU {RECV}, senders on CPUs {SEND}, {REPS} repetitions")
    rates = {k: [] for k in ("floor", "tcp", "tls", "relay-tcp", "relay-tls")}
    ns = Namespace() if os.geteuid() == 0 else None
    if ns is None:
        print("stream bench: not root, so no relay figures")
        del rates["relay-tcp"], rates["relay-tls"]
    try:
        for rep in range(REPS):
            order = ["floor", "tcp", "tls"]
            order = order[rep % 3:] + order[:rep % 3]
            for mode in order:
                r = intake(top, mode, certs)
                rates[mode].append(r)
                print(f"rep {rep + 1}  intake {mode:6s} {r:12.0f} msg/s", flush=True)
            for mode in (["tcp", "tls"] if rep % 2 == 0 else ["tls", "tcp"]) if ns else []:
                r = relay(top, mode, certs, relayflags, ns)
                rates["relay-" + mode].append(r)
                print(f"rep {rep + 1}  relay  {mode:6s} {r:12.0f} msg/s", flush=True)
    finally:
        if ns:
            ns.remove()
        shutil.rmtree(top, ignore_errors=True)
    med = {k: statistics.median(v) for k, v in rates.items()}
    checks = [("TCP intake against the floor", med["tcp"] / med["floor"], 0.8),
              ("TLS intake against annald's TCP intake", med["tls"] / med["tcp"], 0.6)]
    if ns:
        checks.append(("relay over TLS against the relay over TCP",
                       med["relay-tls"] / med["relay-tcp"], 0.5))
    print()
    for k, v in med.items():
        print(f"{k:10s} {v:12.0f} msg/s")
    status = 0
    for name, ratio, target in checks:
        verdict = "ok" if ratio >= target else "MISSED"
        print(f"{name}: {ratio:.2f} (target {target:.2f}) {verdict}")
        if ratio < target:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
