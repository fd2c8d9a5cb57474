# SPDX-License-Identifier: BSD-2-Clause
"""Helpers of the TCP and TLS black-box tests: certificates made at test time,
free TCP ports, and clients that speak to a listener the way peers do.

Certificates come from tests/lib/mkcerts.sh (openssl): an authority per
directory and a TLS directory per host name, each holding ca.pem, cert.pem
and key.pem.  Nothing is shipped.
"""
import os
import socket
import ssl
import subprocess

import orvixtest

MKCERTS = os.path.join(orvixtest.SOURCE, "tests", "lib", "mkcerts.sh")


def make_certs(dir, *hosts):
    """An authority in dir and a TLS directory dir/NAME for each "NAME[=ADDRESS]"."""
    subprocess.run(["sh", MKCERTS, dir] + list(hosts), check=True, timeout=60,
                   capture_output=True)
    return dir


def tcp_port():
    return orvixtest.free_port(socket.SOCK_STREAM)


def install_tls(logroot, tlsdir):
    """Copies a host's TLS directory to etc/annald/tls of a daemon's root."""
    dest = logroot.path("etc/annald/tls")
    os.makedirs(dest, exist_ok=True)
    for f in ("ca.pem", "cert.pem", "key.pem"):
        src = os.path.join(tlsdir, f)
        if os.path.exists(src):
            with open(src, "rb") as i, open(os.path.join(dest, f), "wb") as o:
                o.write(i.read())
            os.chmod(os.path.join(dest, f), 0o600 if f == "key.pem" else 0o644)
    return dest


def counted(msg):
    """One octet-counted frame."""
    if isinstance(msg, str):
        msg = msg.encode()
    return str(len(msg)).encode() + b" " + msg


def tcp_send(port, data, host="127.0.0.1", timeout=10):
    """Sends bytes over one TCP connection and closes it."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)


def tls_client_context(tlsdir=None, ca=None):
    """A client context trusting `ca` (a ca.pem), offering tlsdir's certificate when given."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_verify_locations(ca or os.path.join(tlsdir, "ca.pem"))
    if tlsdir and os.path.exists(os.path.join(tlsdir, "cert.pem")):
        ctx.load_cert_chain(os.path.join(tlsdir, "cert.pem"), os.path.join(tlsdir, "key.pem"))
    return ctx


def tls_send(port, data, ctx, server_name, host="127.0.0.1", timeout=10):
    """Sends bytes over one TLS connection and waits until the daemon closes it or
    reads on; raises ssl.SSLError or OSError when the daemon refuses the client."""
    with socket.create_connection((host, port), timeout=timeout) as raw:
        with ctx.wrap_socket(raw, server_hostname=server_name) as s:
            s.sendall(data)
            # Under TLS 1.3 a refusal of the client's certificate arrives after
            # the client's handshake is done: a read shows it.
            s.settimeout(0.5)
            try:
                if s.recv(1) == b"":
                    return
            except (socket.timeout, TimeoutError):
                return
            s.unwrap()
