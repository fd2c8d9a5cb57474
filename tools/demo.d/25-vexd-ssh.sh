#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# tools/demo.d/25-vexd-ssh.sh -- a tape unit on an ssh tape host through vexd -r.
#
# The tape host is the real OpenSSH server in a network namespace of its own
# (tests/ssh-lab: a key for user daemon, restricted to /usr/sbin/rmt, and a
# host key made for the demo); vexd reaches it with "-r ssh", as daemon.
# vextape writes a file to the unit, reads it back, and the two are
# compared.  Skipped when the machine has no ssh and sshd, or when not root.
# $1 is the scratch directory.
set -euo pipefail
S=$1
BIN=${ORVIX_BIN:?}
SRC=${ORVIX_SOURCE:?}
. "$(dirname "${BASH_SOURCE[0]}")/lib/vexd.sh"
if [ "$(id -u)" != 0 ]; then
  echo "vexd over ssh: skipped: the tape host's network namespace needs root"
  exit 0
fi
for p in /usr/sbin/sshd /usr/bin/ssh /usr/sbin/rmt; do
  if [ ! -x "$p" ]; then
    echo "vexd over ssh: skipped: $p is not installed"
    exit 0
  fi
done

n=$(($$ % 60000))
net=10.$((100 + n / 250 % 100)).$((n % 250))
export SSH_NS=ovd$n SSH_VETH_HOST=ovd${n}a SSH_VETH_NS=ovd${n}b SSH_HOST_ADDR=$net.13 \
  SSH_NS_ADDR=$net.14 SSH_STATE=$S/lab
R=$S/root
cleanup() {
  stop_root_vexds
  "$SRC/tests/ssh-lab/teardown.sh" >/dev/null 2>&1 || echo "the ssh lab was not removed"
}
trap cleanup EXIT
"$SRC/tests/ssh-lab/setup.sh" --no-install 2>&1
SSH=$SSH_STATE/bin/ssh
echo "tape host $SSH_NS_ADDR: sshd accepts daemon's key only for: $(cut -d' ' -f1 "$SSH_STATE/authorized_keys")"
echo "ssh for vexd is $SSH: /usr/bin/ssh with the lab's key and known hosts ($(grep -c . "$SSH_STATE/bin/ssh_config") lines of ssh_config)"

make_vexd_root "$SSH_NS_ADDR"
# rmt runs as daemon on the tape host and must reach the image.
chmod 755 "$S" "$S/tapes"

start_vexd -r "$SSH"
echo "vexd -r $SSH listening on $R/etc/log/.vex"

tape0_round_trip "over ssh"
echo "the tape host's server saw: $(grep -c 'Accepted publickey for daemon' "$SSH_STATE/sshd.log") logins of daemon by key, $(grep -c 'forced-command' "$SSH_STATE/sshd.log") runs of the forced rmt"
left=$(ip netns pids "$SSH_NS" | wc -l)
echo "processes left on the tape host: $left (the server itself)"
