#!/usr/bin/env bash
# tests/rsh-lab/teardown.sh -- removes the lab that setup.sh started.
#
# Ends every process of the namespace by pid (SIGTERM, up to 10 s, then
# SIGKILL), deletes the namespace and the link, and removes the state
# directory when it carries the lab's marker.  --purge also removes the
# packages.  Exits non-zero when something is left behind.
set -uo pipefail
. "$(dirname "$0")/common.sh"
[ "$(id -u)" = 0 ] || rsh_die "the lab needs root"

alive() {
  # A zombie counts as gone.
  local st
  st=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "$st" != Z ]
}

if ip netns list | grep -qw "^$RSH_NS"; then
  pids=$(ip netns pids "$RSH_NS" 2>/dev/null || true)
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 200); do
    left=
    for p in $pids; do alive "$p" && left="$left $p"; done
    [ -z "$left" ] && break
    sleep 0.05
  done
  for p in $left; do kill -KILL "$p" 2>/dev/null || true; done
  ip netns del "$RSH_NS" 2>/dev/null || true
fi
ip link show "$RSH_VETH_HOST" >/dev/null 2>&1 && ip link del "$RSH_VETH_HOST"
if [ -f "$RSH_STATE/$RSH_MARKER" ]; then
  rm -rf "$RSH_STATE"
fi

if [ "${1:-}" = --purge ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get purge -y -qq rsh-server openbsd-inetd
  for p in tcpd update-inetd libwrap0; do
    if apt-mark showauto | grep -qx "$p" &&
       apt-get -s purge "$p" | grep -c '^Purg' | grep -qx 1; then
      apt-get purge -y -qq "$p"
    fi
  done
fi

status=0
ip netns list | grep -qw "^$RSH_NS" && { rsh_log "namespace $RSH_NS still there"; status=1; }
ip link show "$RSH_VETH_HOST" >/dev/null 2>&1 && { rsh_log "link $RSH_VETH_HOST still there"; status=1; }
[ -e "$RSH_STATE/$RSH_MARKER" ] && { rsh_log "$RSH_STATE still there"; status=1; }
exit $status
