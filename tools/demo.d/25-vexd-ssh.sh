#!/usr/bin/env bash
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
  for d in /proc/[0-9]*; do
    if [ "$(cat "$d/comm" 2>/dev/null)" = vexd ] &&
       { tr '\0' '\n' < "$d/environ"; } 2>/dev/null | grep -qx "ORVIX_ROOT=$R"; then
      kill -TERM "${d#/proc/}" 2>/dev/null || true
    fi
  done
  "$SRC/tests/ssh-lab/teardown.sh" >/dev/null 2>&1 || echo "the ssh lab was not removed"
}
trap cleanup EXIT
"$SRC/tests/ssh-lab/setup.sh" --no-install 2>&1
SSH=$SSH_STATE/bin/ssh
echo "tape host $SSH_NS_ADDR: sshd accepts daemon's key only for: $(cut -d' ' -f1 "$SSH_STATE/authorized_keys")"
echo "ssh for vexd is $SSH: /usr/bin/ssh with the lab's key and known hosts ($(grep -c . "$SSH_STATE/bin/ssh_config") lines of ssh_config)"

mkdir -p "$R/etc/log" "$R/dev" "$S/tapes"
chmod 755 "$S" "$S/tapes"
: > "$R/dev/syscon"
: > "$S/tapes/tape0.img"
chmod 666 "$S/tapes/tape0.img"
# unit  host  vendor  device  rmt-directory  record-size  cache
echo "tape0 $SSH_NS_ADDR linux $S/tapes/tape0.img /usr/sbin 10240 Y" > "$R/etc/vextapetab"
cp "$SRC/etc/vexerrtab" "$SRC/etc/vexoptab" "$R/etc/"

export ORVIX_ROOT=$R
"$BIN/vexd" -r "$SSH"
for _ in $(seq 100); do [ -S "$R/etc/log/.vex" ] && break; sleep 0.02; done
echo "vexd -r $SSH listening on $R/etc/log/.vex"

head -c $((300 * 10240)) /dev/urandom > "$S/file.in"
"$BIN/vextape" -b 10240 tape0 write < "$S/file.in"
echo "wrote $(stat -c %s "$S/file.in") bytes to tape0 over ssh (cached)"
"$BIN/vextape" -b 10240 tape0 read > "$S/file.out"
echo "read back $(stat -c %s "$S/file.out") bytes"
cmp "$S/file.in" "$S/file.out"
echo "the unit holds exactly what was written"
echo "the tape host's server saw: $(grep -c 'Accepted publickey for daemon' "$SSH_STATE/sshd.log") logins of daemon by key, $(grep -c 'forced-command' "$SSH_STATE/sshd.log") runs of the forced rmt"
left=$(ip netns pids "$SSH_NS" | wc -l)
echo "processes left on the tape host: $left (the server itself)"
