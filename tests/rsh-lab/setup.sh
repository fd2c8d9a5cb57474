#!/usr/bin/env bash
# tests/rsh-lab/setup.sh -- starts the tape host: a network namespace with the
# real in.rshd under openbsd-inetd, reached over a private veth link.
#
# The tape host sees its own passwd (daemon's shell /bin/sh), hosts.equiv
# (trusting the client end and its own loopback for RSH_LOCUSER), hosts and
# nsswitch.conf (no DNS) through bind mounts in a private mount namespace; a
# tmpfs over /run keeps inetd's pid file off the host.  The host's /etc is
# never edited.  Idempotent: a running lab is only re-checked.
#
# usage: setup.sh [--no-install] [--no-check]      (settings: common.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

install=1 check=1
for a in "$@"; do
  case $a in
    --no-install) install=0 ;;
    --no-check) check=0 ;;
    *) rsh_die "usage: setup.sh [--no-install] [--no-check]" ;;
  esac
done
[ "$(id -u)" = 0 ] || rsh_die "the lab needs root"
case $RSH_STATE in
  /run|/run/*) rsh_die "the state directory must not be under /run" ;;
  /*) ;;
  *) rsh_die "RSH_STATE must be an absolute path" ;;
esac

if [ $install = 1 ]; then
  "$here/install-packages.sh"
fi
for p in rsh-server openbsd-inetd; do
  rsh_have "$p" || rsh_die "package $p is missing"
done

S=$RSH_STATE
running() {
  [ -f "$S/inetd.pid" ] || return 1
  local pid; pid=$(cat "$S/inetd.pid")
  [ -r "/proc/$pid/comm" ] && [ "$(cat /proc/$pid/comm)" = inetd ] &&
    [ "$(ip netns identify "$pid" 2>/dev/null)" = "$RSH_NS" ]
}
listening() {
  ip netns exec "$RSH_NS" ss -Hltn 'sport = :514' 2>/dev/null | grep -q .
}

if ! running; then
  # Generated files of the tape host.
  mkdir -p "$S" && chmod 0755 "$S"
  touch "$S/$RSH_MARKER"
  sed -E "s#^(daemon:[^:]*:[^:]*:[^:]*:[^:]*:[^:]*):.*#\1:/bin/sh#" /etc/passwd > "$S/passwd"
  printf '%s %s\n127.0.0.1 %s\n' "$RSH_HOST_ADDR" "$RSH_LOCUSER" "$RSH_LOCUSER" > "$S/hosts.equiv"
  { cat /etc/hosts; printf '%s rsh-lab-client\n%s rsh-lab-tapehost\n' "$RSH_HOST_ADDR" "$RSH_NS_ADDR"; } > "$S/hosts"
  if [ -f /etc/nsswitch.conf ]; then
    sed -E 's/^hosts:.*/hosts: files/' /etc/nsswitch.conf > "$S/nsswitch.conf"
  else
    echo 'hosts: files' > "$S/nsswitch.conf"
  fi
  printf 'shell\tstream\ttcp4\tnowait.100000\troot\t/usr/sbin/in.rshd\tin.rshd\n' > "$S/inetd.conf"
  chmod 0644 "$S"/passwd "$S"/hosts.equiv "$S"/hosts "$S"/nsswitch.conf "$S"/inetd.conf

  # The namespace and its link; no default route, so nothing leaves the link.
  ip netns list | grep -qw "^$RSH_NS" || ip netns add "$RSH_NS"
  if ! ip link show "$RSH_VETH_HOST" >/dev/null 2>&1; then
    ip link add "$RSH_VETH_HOST" type veth peer name "$RSH_VETH_NS" netns "$RSH_NS"
    sysctl -qw "net.ipv6.conf.$RSH_VETH_HOST.disable_ipv6=1"
    ip netns exec "$RSH_NS" sysctl -qw "net.ipv6.conf.$RSH_VETH_NS.disable_ipv6=1"
    ip addr add "$RSH_HOST_ADDR/$RSH_PREFIX" dev "$RSH_VETH_HOST"
    ip link set "$RSH_VETH_HOST" up
    ip -n "$RSH_NS" link set lo up
    ip -n "$RSH_NS" addr add "$RSH_NS_ADDR/$RSH_PREFIX" dev "$RSH_VETH_NS"
    ip -n "$RSH_NS" link set "$RSH_VETH_NS" up
  fi

  # inetd in the namespace, in a private mount namespace; the inner shell
  # writes its pid before it becomes inetd through a chain of execs.
  rm -f "$S/inetd.pid"
  setsid ip netns exec "$RSH_NS" unshare --mount --propagation private -- /bin/sh -c '
      set -e
      echo $$ > "$1"
      mount --bind "$2/passwd"        /etc/passwd
      mount --bind "$2/hosts.equiv"   /etc/hosts.equiv
      mount --bind "$2/hosts"         /etc/hosts
      mount --bind "$2/nsswitch.conf" /etc/nsswitch.conf
      mount -t tmpfs -o mode=0755,size=1m rsh-lab-run /run
      exec /usr/sbin/inetd -d -i "$2/inetd.conf"' x "$S/inetd.pid" "$S" \
      </dev/null >"$S/inetd.log" 2>&1 &
fi

for _ in $(seq 100); do
  listening && break
  sleep 0.05
done
listening || rsh_die "inetd does not listen on $RSH_NS_ADDR:514 (see $S/inetd.log)"

if [ $check = 1 ]; then
  head -c 4096 /dev/urandom > "$S/x.img"
  printf 'HELLO-TAPE-BLOCK' | dd of="$S/x.img" conv=notrunc status=none
  chmod 0644 "$S/x.img"
  python3 "$here/rcmd_check.py" "$RSH_NS_ADDR" "$S/x.img" /usr/sbin "$RSH_LOCUSER" "$RSH_REMUSER" ||
    rsh_die "the rcmd and rmt round trip failed"
fi
rsh_log "tape host $RSH_NS_ADDR ready in namespace $RSH_NS"
