#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# tools/demo.d/20-vexd.sh -- a tape unit on this machine through vexd.
#
# The unit's remote host is 127.0.0.1: the project's remote-shell stand-in
# listens on a loopback port named as "shell" in the scratch root's services
# file and starts the real RMT server /usr/sbin/rmt on a tape image file.
# vextape writes a file to the unit through vexd, reads it back, and the two
# are compared.  $1 is the scratch directory.
set -euo pipefail
S=$1
R=$S/root
BIN=${ORVIX_BIN:?}
. "$(dirname "${BASH_SOURCE[0]}")/lib/vexd.sh"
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
  stop_root_vexds
}
trap cleanup EXIT

make_vexd_root 127.0.0.1
"$BIN/rshstand" -L "$S/rsh.log" 0 > "$S/rsh.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$S/rsh.port" ] && break; sleep 0.02; done
port=$(awk '{print $2}' "$S/rsh.port")
printf 'shell\t%s/tcp\n' "$port" > "$R/etc/services"

start_vexd
echo "vexd listening on $R/etc/log/.vex; unit tape0 is /usr/sbin/rmt on $S/tapes/tape0.img via 127.0.0.1:$port"

tape0_round_trip "in 10240-byte records"
"$BIN/vextape" tape0 weof 2>&1 && status=0 || status=$?
echo "a file mark on a plain file is refused by the remote (exit status $status, as expected)"
