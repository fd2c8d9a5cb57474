#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# bench/annald/instructions.sh -- user-space instructions per message of
# annald and of the select floor, counted by callgrind (repeatable where
# timings on a shared machine are not).  Each receiver takes N1 and then N2
# messages through the local socket into one FILE entry; the difference of
# the two totals divided by N2 - N1 leaves out start-up and shutdown.
#
# Environment: ORVIX_BIN (the build's bin directory), N1 (default 2000),
# N2 (default 12000).  Needs valgrind; without it the script says so and
# exits 0.
set -uo pipefail
bin=${ORVIX_BIN:?ORVIX_BIN must name the build bin directory}
n1=${N1:-2000}
n2=${N2:-12000}
command -v valgrind >/dev/null || { echo "annald instructions: valgrind missing, skipped"; exit 0; }

# Sends COUNT time-stamped 100-byte messages, as the throughput benchmark's senders do.
send() {
  python3 - "$1" "$2" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.connect(sys.argv[1])
for i in range(int(sys.argv[2])):
    m = b"<13>Jan  1 00:00:00 bench: s00 m%08d " % i
    s.send(m + b"x" * (100 - len(m)))
PY
}

# Total instructions of one receiver (annald or floor) that logged COUNT messages.
count() {
  local mode=$1 n=$2 d pid f
  d=$(mktemp -d /tmp/orvix-instr.XXXXXX)
  mkdir -p "$d/etc" "$d/dev" "$d/log" "$d/var/adm"
  : >"$d/dev/syscon"
  printf 'syslog\t\t%d/udp\n' "$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')" >"$d/etc/services"
  printf '40.info\t%s/log/ready\nuser.debug\t%s/log/f1\n' "$d" "$d" >"$d/etc/syslog.conf"
  if [ "$mode" = annald ]; then
    ORVIX_ROOT=$d TZ=UTC valgrind --tool=callgrind --callgrind-out-file="$d/cg.%p" "$bin/annald" 2>/dev/null
    for _ in $(seq 300); do grep -qs restart "$d/log/ready" && break; sleep 0.1; done
    pid=$(cat "$d/etc/syslog.pid")
  else
    valgrind --tool=callgrind --callgrind-out-file="$d/cg.%p" "$bin/annald_bench" floor \
      "$d/dev/syslog" "$d" 1 select 2>/dev/null &
    pid=$!
    for _ in $(seq 300); do [ -S "$d/dev/syslog" ] && break; sleep 0.1; done
  fi
  send "$d/dev/syslog" "$n"
  for _ in $(seq 1200); do [ "$(wc -l <"$d/log/f1" 2>/dev/null || echo 0)" -ge "$n" ] && break; sleep 0.1; done
  kill "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  wait "$pid" 2>/dev/null
  f=$d/cg.$pid
  if [ "$(wc -l <"$d/log/f1")" -ne "$n" ] || [ ! -s "$f" ]; then
    echo "annald instructions: $mode did not log $n messages" >&2
    rm -rf "$d"
    return 1
  fi
  awk '/^summary:/ {print $2; exit}' "$f"
  rm -rf "$d"
}

status=0
declare -A per
for mode in floor annald; do
  a=$(count "$mode" "$n1") && b=$(count "$mode" "$n2") || { status=1; continue; }
  per[$mode]=$(( (b - a) / (n2 - n1) ))
  printf '%-7s %8d instructions per message\n' "$mode" "${per[$mode]}"
done
if [ "$status" -eq 0 ]; then
  awk -v a="${per[annald]}" -v f="${per[floor]}" 'BEGIN {printf "annald / select floor: %.2f\n", a / f}'
fi
exit $status
