#!/usr/bin/env bash
# tools/demo.d/20-vexd.sh -- a tape unit on this machine through vexd.
#
# The unit's remote host is 127.0.0.1: the project's remote-shell stand-in
# listens on a loopback port named as "shell" in the scratch root's services
# file and starts the real RMT server /usr/sbin/rmt on a tape image file.
# vextape writes a file to the unit through vexd, reads it back, and the two
# are compared.  $1 is the scratch directory.
set -euo pipefail
S=$1
BIN=${ORVIX_BIN:?}
if [ "$(id -u)" != 0 ]; then
  echo "vexd: skipped: the remote shell call (rcmd) needs root for a reserved port"
  exit 0
fi
if [ ! -x /usr/sbin/rmt ]; then
  echo "vexd: skipped: /usr/sbin/rmt (Debian's tar) is not installed"
  exit 0
fi

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for d in /proc/[0-9]*; do
    if [ "$(cat "$d/comm" 2>/dev/null)" = vexd ] &&
       { tr '\0' '\n' < "$d/environ"; } 2>/dev/null | grep -qx "ORVIX_ROOT=$S/root"; then
      kill -TERM "${d#/proc/}" 2>/dev/null || true
    fi
  done
}
trap cleanup EXIT

R=$S/root
mkdir -p "$R/etc/log" "$R/dev" "$S/tapes"
: > "$R/dev/syscon"
: > "$S/tapes/tape0.img"
chmod 666 "$S/tapes/tape0.img"

"$BIN/rshstand" -L "$S/rsh.log" 0 > "$S/rsh.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$S/rsh.port" ] && break; sleep 0.02; done
port=$(awk '{print $2}' "$S/rsh.port")
printf 'shell\t%s/tcp\n' "$port" > "$R/etc/services"
# unit  host  vendor  device  rmt-directory  record-size  cache
echo "tape0 127.0.0.1 linux $S/tapes/tape0.img /usr/sbin 10240 Y" > "$R/etc/vextapetab"
# The shipped maps: error numbers, and tape operations in Linux's numbering,
# which GNU tar's rmt reads.
cp "${ORVIX_SOURCE:?}/etc/vexerrtab" "${ORVIX_SOURCE}/etc/vexoptab" "$R/etc/"

export ORVIX_ROOT=$R
"$BIN/vexd"
for _ in $(seq 100); do [ -S "$R/etc/log/.vex" ] && break; sleep 0.02; done
echo "vexd listening on $R/etc/log/.vex; unit tape0 is /usr/sbin/rmt on $S/tapes/tape0.img via 127.0.0.1:$port"

head -c $((300 * 10240)) /dev/urandom > "$S/file.in"
"$BIN/vextape" -b 10240 tape0 write < "$S/file.in"
echo "wrote $(stat -c %s "$S/file.in") bytes to tape0 in 10240-byte records (cached)"
"$BIN/vextape" -b 10240 tape0 read > "$S/file.out"
echo "read back $(stat -c %s "$S/file.out") bytes"
cmp "$S/file.in" "$S/file.out"
echo "the unit holds exactly what was written"
"$BIN/vextape" tape0 weof 2>&1 && status=0 || status=$?
echo "a file mark on a plain file is refused by the remote (exit status $status, as expected)"
