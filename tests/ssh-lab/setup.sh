#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# tests/ssh-lab/setup.sh -- starts the tape host: a network namespace with the
# real OpenSSH server, reached over a private veth link.
#
# Everything the server and its clients use is made here, in the state
# directory: a host key for the lab, a key for user daemon that the server
# accepts (restricted to running /usr/sbin/rmt, as a tape host should
# restrict it; SSH_FORCE_COMMAND) and one it does not, the known-hosts line, and for each key a
# client configuration with a program "ssh" that runs /usr/bin/ssh with it:
#   $SSH_STATE/bin/ssh       the accepted key
#   $SSH_STATE/refused/ssh   the key the server does not know
# The tape host sees its own passwd (daemon's shell /bin/sh) through a bind
# mount in a private mount namespace, and a tmpfs over /run for the server's
# privilege separation directory.  The host's /etc and its own ssh keys are
# never touched.  Idempotent: a running lab is only re-checked.
#
# usage: setup.sh [--no-install] [--no-check]      (settings: common.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

lab_prepare "$here" "$@"
id daemon >/dev/null 2>&1 || lab_die "the host has no user daemon"

S=$SSH_STATE
if ! lab_running sshd; then
  lab_make_state
  rm -f "$S"/host_key* "$S"/id_daemon* "$S"/id_other*
  ssh-keygen -q -t ed25519 -N '' -C ssh-lab-host -f "$S/host_key"
  ssh-keygen -q -t ed25519 -N '' -C vexd@ssh-lab -f "$S/id_daemon"
  ssh-keygen -q -t ed25519 -N '' -C stranger@ssh-lab -f "$S/id_other"
  # The session runs ssh as daemon, so daemon owns the client keys.
  chown daemon: "$S/id_daemon" "$S/id_other"
  chmod 0600 "$S/id_daemon" "$S/id_other"
  if [ -n "$SSH_FORCE_COMMAND" ]; then
    printf 'restrict,command="%s" %s\n' "$SSH_FORCE_COMMAND" "$(cat "$S/id_daemon.pub")"
  else
    printf 'restrict %s\n' "$(cat "$S/id_daemon.pub")"
  fi > "$S/authorized_keys"
  printf '%s %s\n' "$SSH_NS_ADDR" "$(cut -d' ' -f1,2 "$S/host_key.pub")" > "$S/known_hosts"
  cat > "$S/sshd_config" <<CONF
ListenAddress $SSH_NS_ADDR:22
HostKey $S/host_key
PidFile $S/sshd.pid
AuthorizedKeysFile $S/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
AllowUsers daemon
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
PrintLastLog no
UseDNS no
MaxStartups 200
LogLevel VERBOSE
CONF
  for kind in bin:id_daemon refused:id_other; do
    dir=$S/${kind%%:*} key=$S/${kind#*:}
    mkdir -p "$dir"
    # The lab's clients settle for the classic key exchange: the default
    # hybrid one costs a quarter of a second a connection on a busy machine,
    # and the tests make hundreds.
    cat > "$dir/ssh_config" <<CONF
Host *
  KexAlgorithms curve25519-sha256
  IdentityFile $key
  IdentitiesOnly yes
  UserKnownHostsFile $S/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  ConnectTimeout 10
  LogLevel ERROR
CONF
    if [ -n "$SSH_CIPHERS" ]; then
      printf '  Ciphers %s\n' "$SSH_CIPHERS" >> "$dir/ssh_config"
    fi
    printf '#!/bin/sh\nexec /usr/bin/ssh -F %s/ssh_config "$@"\n' "$dir" > "$dir/ssh"
    chmod 0755 "$dir" "$dir/ssh"
  done
  chmod 0644 "$S"/authorized_keys "$S"/known_hosts "$S"/sshd_config \
    "$S"/bin/ssh_config "$S"/refused/ssh_config

  lab_make_link

  # sshd in the namespace, in a private mount namespace.  -D keeps it in the
  # foreground of the shell that becomes it, so the pid file names it.
  rm -f "$S/sshd.pid"
  setsid ip netns exec "$SSH_NS" unshare --mount --propagation private -- /bin/sh -c '
      set -e
      mount --bind "$1/passwd" /etc/passwd
      mount -t tmpfs -o mode=0755,size=1m ssh-lab-run /run
      mkdir -m 0755 /run/sshd
      exec /usr/sbin/sshd -D -e -f "$1/sshd_config"' x "$S" \
      </dev/null >"$S/sshd.log" 2>&1 &
fi

for _ in $(seq 200); do
  lab_listening 22 && lab_running sshd && break
  sleep 0.05
done
lab_listening 22 || lab_die "sshd does not listen on $SSH_NS_ADDR:22 (see $S/sshd.log)"

if [ "$LAB_CHECK" = 1 ]; then
  out=$(setpriv --reuid=daemon --regid=daemon --clear-groups \
        "$S/bin/ssh" -o BatchMode=yes -l daemon "$SSH_NS_ADDR" /usr/sbin/rmt </dev/null 2>&1) ||
    true
  # rmt ends at once on an empty input: an accepted key gives no output.
  [ -z "$out" ] || lab_die "the ssh round trip failed: $out"
fi
lab_log "tape host $SSH_NS_ADDR ready in namespace $SSH_NS"
