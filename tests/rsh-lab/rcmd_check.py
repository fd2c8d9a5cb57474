#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""tests/rsh-lab/rcmd_check.py -- proves the lab: a remote shell call from a
reserved port runs <dir>/rmt on the tape host, then an RMT open, a 100-byte
read and a close of an image file.

usage: rcmd_check.py host device rmt-dir [locuser [remuser]]   (needs root)
"""
import socket
import sys


def rcmd(host, locuser, remuser, command, port=514):
    """The client side of the remote shell call; returns the connected socket."""
    for lport in range(1023, 511, -1):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("0.0.0.0", lport))
        except OSError:
            s.close()
            continue
        s.settimeout(10)
        s.connect((host, port))
        s.sendall(b"\0" + locuser.encode() + b"\0" + remuser.encode() + b"\0" +
                  command.encode() + b"\0")
        first = s.recv(1)
        if first != b"\0":
            msg = first + s.recv(200)
            s.close()
            raise OSError("remote shell refused: %r" % msg)
        return s
    raise OSError("all reserved ports in use")


def reply(f):
    line = f.readline()
    if line.startswith(b"E"):
        line += f.readline()
    return line


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    host, device, rmtdir = argv[1:4]
    loc = argv[4] if len(argv) > 4 else "daemon"
    rem = argv[5] if len(argv) > 5 else "daemon"
    s = rcmd(host, loc, rem, rmtdir + "/rmt")
    f = s.makefile("rb")
    s.sendall(b"O" + device.encode() + b"\n0\n")
    r = reply(f)
    print("open: reply %r" % r)
    if r != b"A0\n":
        return 1
    s.sendall(b"R100\n")
    r = reply(f)
    print("read: reply %r" % r)
    if r != b"A100\n":
        return 1
    data = f.read(100)
    print("read: got %d data bytes, first bytes: %r" % (len(data), data[:16]))
    s.sendall(b"C" + device.encode() + b"\n")
    r = reply(f)
    print("close: reply %r" % r)
    s.close()
    return 0 if r == b"A0\n" and len(data) == 100 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
