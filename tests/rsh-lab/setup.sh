#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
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

lab_prepare "$here" "$@"

S=$RSH_STATE
if ! lab_running inetd; then
  # Generated files of the tape host.
  lab_make_state
  printf '%s %s\n127.0.0.1 %s\n' "$RSH_HOST_ADDR" "$RSH_LOCUSER" "$RSH_LOCUSER" > "$S/hosts.equiv"
  { cat /etc/hosts; printf '%s rsh-lab-client\n%s rsh-lab-tapehost\n' "$RSH_HOST_ADDR" "$RSH_NS_ADDR"; } > "$S/hosts"
  if [ -f /etc/nsswitch.conf ]; then
    sed -E 's/^hosts:.*/hosts: files/' /etc/nsswitch.conf > "$S/nsswitch.conf"
  else
    echo 'hosts: files' > "$S/nsswitch.conf"
  fi
  printf 'shell\tstream\ttcp4\tnowait.100000\troot\t/usr/sbin/in.rshd\tin.rshd\n' > "$S/inetd.conf"
  chmod 0644 "$S"/hosts.equiv "$S"/hosts "$S"/nsswitch.conf "$S"/inetd.conf

  lab_make_link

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
  lab_listening 514 && break
  sleep 0.05
done
lab_listening 514 || lab_die "inetd does not listen on $RSH_NS_ADDR:514 (see $S/inetd.log)"

if [ "$LAB_CHECK" = 1 ]; then
  head -c 4096 /dev/urandom > "$S/x.img"
  printf 'HELLO-TAPE-BLOCK' | dd of="$S/x.img" conv=notrunc status=none
  chmod 0644 "$S/x.img"
  python3 "$here/rcmd_check.py" "$RSH_NS_ADDR" "$S/x.img" /usr/sbin "$RSH_LOCUSER" "$RSH_REMUSER" ||
    lab_die "the rcmd and rmt round trip failed"
fi
lab_log "tape host $RSH_NS_ADDR ready in namespace $RSH_NS"
