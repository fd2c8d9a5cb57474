#!/usr/bin/env bash
# tests/ssh-lab/teardown.sh -- removes the lab that setup.sh started.
#
# Ends every process of the namespace by pid (SIGTERM, up to 10 s, then
# SIGKILL), deletes the namespace and the link, and removes the state
# directory when it carries the lab's marker.  --purge also removes the
# server package.  Exits non-zero when something is left behind.
set -uo pipefail
. "$(dirname "$0")/common.sh"
[ "$(id -u)" = 0 ] || ssh_die "the lab needs root"

alive() {
  # A zombie counts as gone.
  local st
  st=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "$st" != Z ]
}

if ip netns list | grep -qw "^$SSH_NS"; then
  pids=$(ip netns pids "$SSH_NS" 2>/dev/null || true)
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 200); do
    left=
    for p in $pids; do alive "$p" && left="$left $p"; done
    [ -z "$left" ] && break
    sleep 0.05
  done
  for p in $left; do kill -KILL "$p" 2>/dev/null || true; done
  ip netns del "$SSH_NS" 2>/dev/null || true
fi
ip link show "$SSH_VETH_HOST" >/dev/null 2>&1 && ip link del "$SSH_VETH_HOST"
if [ -f "$SSH_STATE/$SSH_MARKER" ]; then
  rm -rf "$SSH_STATE"
fi

if [ "${1:-}" = --purge ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get purge -y -qq openssh-server
fi

status=0
ip netns list | grep -qw "^$SSH_NS" && { ssh_log "namespace $SSH_NS still there"; status=1; }
ip link show "$SSH_VETH_HOST" >/dev/null 2>&1 && { ssh_log "link $SSH_VETH_HOST still there"; status=1; }
[ -e "$SSH_STATE/$SSH_MARKER" ] && { ssh_log "$SSH_STATE still there"; status=1; }
exit $status
