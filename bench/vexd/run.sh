#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# bench/vexd/run.sh -- vexd throughput against floors measured in the same run.
#
# A 64 MiB unit in 1024-byte records, read and written through vexd:
#   - uncached and cached against the tape emulator behind the remote-shell
#     stand-in, and the bare packet-protocol responder answering from memory
#     (the floor);
#   - uncached against the real /usr/sbin/rmt on a plain file (its record
#     rate must be far above the ~25 a second of delayed acknowledgements);
#   - the same emulator comparison through a relay that holds each segment
#     0.25 ms each way (0.5 ms round trip) between vexd and the remote;
#   - uncached 1 KiB reads and cached 1 MiB reads with vexd -r and ssh, the
#     real OpenSSH server (tests/ssh-lab, a network namespace of this run)
#     running the same emulator, against the same reads through the stand-in,
#     and ssh alone moving the tape image, the ceiling of anything through
#     it (skipped, visibly, when the server is not installed; VEXBENCH_ONLY=ssh
#     runs this part alone, VEXBENCH_SSH_CIPHERS picks ssh's ciphers);
#   - 1 GiB written and read back through the cache of a unit of 64 KiB
#     records, in requests of 1 MiB (16 records), against the real
#     /usr/sbin/rmt on a plain file, and the floor: the same transfer done
#     by the client itself against rmt, through the same remote-shell
#     stand-in, in RMT commands of 1 MiB.
# The client runs on one CPU, vexd (or the responder) on another, the tape
# host (stand-in and emulator or rmt) on a third and the relay on a fourth,
# the same for every variant; the variants are alternated within each
# repetition and the best of each is kept.
# Targets: cached read >= 1/2 of the responder and >= 3x uncached, directly
# and through the relay; real rmt >= 250 records a second; cached 1 GiB
# write and read against real rmt >= 0.8 of the client's own 1 MiB pieces;
# cached 1 MiB reads through ssh >= 1/2 of ssh alone moving the image (ssh
# costs its cipher, nothing else should; the stand-in, with no cipher, is far
# faster and only shown).  ssh and vexd share vexd's
# CPU, sshd and the emulator the tape host's.
set -uo pipefail
BIN=${ORVIX_BIN:?ORVIX_BIN must name the build bin directory}
REPS=${VEXBENCH_REPS:-3}
MIB=$((1 << 20))
UNIT=$((64 * MIB))
BIG=$((1024 * MIB))
BIGREC=65536

if [ "$(id -u)" != 0 ]; then
  echo "vexd bench: skipped: the remote shell call (rcmd) needs root for a reserved port"
  exit 0
fi
for p in vexd tapeemu rshstand vexbench; do
  if [ ! -x "$BIN/$p" ]; then
    echo "vexd bench: skipped: $BIN/$p is not built"
    exit 0
  fi
done

# Each side keeps its CPU for every variant, floor and vexd alike: the client
# on CLI; vexd and the responder on SRV; the tape host (the stand-in with the
# emulator or rmt it starts) on REM, as a remote host has a processor of its
# own; the relay on RLY.  A machine with fewer CPUs shares them.  With two,
# the client and vexd share one, as they share a host in use, and the tape
# host keeps the other: every byte then crosses between processors once, for
# the floor as for vexd (with the client beside the tape host instead, the
# floor's bytes would never leave one processor's cache).
ncpu=$(nproc)
if [ "$ncpu" -ge 3 ]; then
  CLI=$((1 % ncpu))
  SRV=$((2 % ncpu))
  REM=$((3 % ncpu))
  RLY=$((4 % ncpu))
else
  CLI=0
  SRV=0
  REM=$((1 % ncpu))
  RLY=$((1 % ncpu))
fi

work=$(mktemp -d /tmp/orvix-bench-vexd.XXXXXX)
chmod 755 "$work"
pids=()
lab=
cleanup() {
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null; done
  if [ -n "$lab" ]; then
    "$lab/teardown.sh" >/dev/null 2>&1 || echo "vexd bench: the ssh lab was not removed"
  fi
  for r in "$work"/root*; do
    for d in /proc/[0-9]*; do
      if [ "$(cat "$d/comm" 2>/dev/null)" = vexd ] &&
         { tr "\\0" "\\n" < "$d/environ"; } 2>/dev/null | grep -qx "ORVIX_ROOT=$r"; then
        kill -TERM "${d#/proc/}" 2>/dev/null || true
      fi
    done
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The remote side: the emulator as <dir>/rmt, a 64 MiB tape and plain file.
mkdir -p "$work/rmtbin" "$work/tapes"
ln -s "$BIN/tapeemu" "$work/rmtbin/rmt"
head -c "$UNIT" /dev/urandom > "$work/tapes/plain.img"
"$BIN/tapeemu" --files "$work/tapes/u.img" "$work/tapes/plain.img"
"$BIN/tapeemu" --make "$work/tapes/w.img"
: > "$work/tapes/big.img"
chmod 666 "$work/tapes/"*

taskset -c "$REM" setsid "$BIN/rshstand" -L "$work/rsh.log" 0 > "$work/rsh.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/rsh.port" ] && break; sleep 0.05; done
sport=$(awk '{print $2}' "$work/rsh.port")
rport=$(free_port)
taskset -c "$RLY" setsid "$BIN/vexbench" relay "$rport" "$sport" 250 &
pids+=($!)
resp="$work/resp.sock"
taskset -c "$SRV" setsid "$BIN/vexbench" responder "$resp" "$UNIT" &
pids+=($!)

make_root() { # name shell-port [tape-host [vexd options...]]
  local r="$work/$1" port=$2 host=${3:-127.0.0.1}
  shift 2
  [ $# -gt 0 ] && shift
  mkdir -p "$r/etc/log" "$r/dev"
  : > "$r/dev/syscon"
  printf 'shell\t%s/tcp\n' "$port" > "$r/etc/services"
  {
    echo "ur $host tvend $work/tapes/u.img $work/rmtbin 1024 N"
    echo "cr $host tvend $work/tapes/u.img $work/rmtbin 1024 Y"
    echo "uw $host tvend $work/tapes/w.img $work/rmtbin 1024 N"
    echo "cw $host tvend $work/tapes/w.img $work/rmtbin 1024 Y"
    echo "rr $host lnx $work/tapes/plain.img /usr/sbin 1024 N"
    echo "rc $host lnx $work/tapes/big.img /usr/sbin $BIGREC Y"
  } > "$r/etc/vextapetab"
  ORVIX_ROOT=$r taskset -c "$SRV" "$BIN/vexd" "$@" || return 1
  for _ in $(seq 100); do [ -S "$r/etc/log/.vex" ] && return 0; sleep 0.05; done
  return 1
}
make_root rootA "$sport" || { echo "vexd bench: vexd did not start"; exit 1; }
make_root rootB "$rport" || { echo "vexd bench: vexd did not start"; exit 1; }

# The ssh tape host, with names and addresses of this run only; the key for
# daemon may run any command, here the emulator.
SRC=${ORVIX_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}
if [ "${VEXBENCH_ONLY:-}" != rmt1g ] && [ -x /usr/sbin/sshd ] && [ -x /usr/bin/ssh ] &&
   [ -x "$SRC/tests/ssh-lab/setup.sh" ]; then
  n=$(($$ % 60000))
  net=10.$((100 + n / 250 % 100)).$((n % 250))
  export SSH_NS=ovb$n SSH_VETH_HOST=ovb${n}a SSH_VETH_NS=ovb${n}b SSH_HOST_ADDR=$net.9 \
    SSH_NS_ADDR=$net.10 SSH_STATE=$work/sshlab SSH_FORCE_COMMAND= \
    SSH_CIPHERS=${VEXBENCH_SSH_CIPHERS:-}
  lab=$SRC/tests/ssh-lab
  taskset -c "$REM" "$lab/setup.sh" --no-install >/dev/null 2>"$work/ssh-lab.err" ||
    { cat "$work/ssh-lab.err"; echo "vexd bench: the ssh lab did not start"; exit 1; }
  make_root rootC 1 "$SSH_NS_ADDR" -r "$SSH_STATE/bin/ssh" ||
    { echo "vexd bench: vexd -r did not start"; exit 1; }
elif [ "${VEXBENCH_ONLY:-}" != rmt1g ]; then
  echo "vexd bench: ssh comparison skipped: openssh-server is not installed"
fi
for _ in $(seq 100); do [ -S "$resp" ] && break; sleep 0.05; done

# ssh_alone: ssh by itself moving the tape image eight times from the same
# host to vexd's CPU, the ceiling of any transfer through it; prints
# "bytes B seconds S" as vexbench does.
ssh_alone() {
  local img=$work/tapes/u.img t0 t1
  t0=$(date +%s.%N)
  taskset -c "$SRV" "$SSH_STATE/bin/ssh" -o BatchMode=yes -l daemon "$SSH_NS_ADDR" \
    "cat $img $img $img $img $img $img $img $img" > /dev/null || return 1
  t1=$(date +%s.%N)
  echo "bytes $((8 * $(stat -c %s "$img"))) seconds $(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
}

# measure NAME kind socket unit bytes seconds [request-size]: keeps the best
# MB/s in best[NAME].  Requests are of 1024 bytes unless told.
declare -A best recs
measure() {
  local name=$1 kind=$2 sock=$3 unit=$4 bytes=$5 secs=$6 req=${7:-1024} out
  if [ "$kind" = read ]; then
    out=$(taskset -c "$CLI" "$BIN/vexbench" read "$sock" "$unit" "$req" "$bytes" "$secs")
  else
    out=$(taskset -c "$CLI" "$BIN/vexbench" write "$sock" "$unit" 1024 "$bytes")
  fi || { echo "vexd bench: $name failed"; return 1; }
  local mbs
  mbs=$(echo "$out" | awk '{ if ($4 > 0) printf "%.2f", $2 / $4 / 1e6; else print 0 }')
  local rps
  rps=$(echo "$out" | awk '{ if ($4 > 0) printf "%.0f", $2 / 1024 / $4; else print 0 }')
  if [ -z "${best[$name]:-}" ] || awk -v a="$mbs" -v b="${best[$name]}" 'BEGIN { exit !(a > b) }'; then
    best[$name]=$mbs
    recs[$name]=$rps
  fi
}

# measure_cmd NAME COMMAND...: runs a client command on the client CPU and
# keeps the best MB/s in best[NAME].
measure_cmd() {
  local name=$1 out mbs
  shift
  out=$(taskset -c "$CLI" "$@") || { echo "vexd bench: $name failed"; return 1; }
  mbs=$(echo "$out" | awk '{ if ($4 > 0) printf "%.2f", $2 / $4 / 1e6; else print 0 }')
  if [ -z "${best[$name]:-}" ] || awk -v a="$mbs" -v b="${best[$name]}" 'BEGIN { exit !(a > b) }'; then
    best[$name]=$mbs
  fi
}

A="$work/rootA/etc/log/.vex"
B="$work/rootB/etc/log/.vex"
C="$work/rootC/etc/log/.vex"
status=0
ONLY=${VEXBENCH_ONLY:-}
for rep in $(seq "$REPS"); do
  if [ -z "$ONLY" ]; then
  measure resp_read read "$resp" x "$UNIT" 60 || status=1
  measure unc_read read "$A" ur "$UNIT" 4 || status=1
  measure cache_read read "$A" cr "$UNIT" 60 || status=1
  measure rmt_read read "$A" rr $((16 * MIB)) 4 || status=1
  measure resp_write write "$resp" x "$UNIT" 60 || status=1
  measure unc_write write "$A" uw $((16 * MIB)) 0 || status=1
  measure cache_write write "$A" cw "$UNIT" 0 || status=1
  measure unc_read_relay read "$B" ur "$UNIT" 3 || status=1
  measure cache_read_relay read "$B" cr "$UNIT" 60 || status=1
  measure unc_write_relay write "$B" uw $((2 * MIB)) 0 || status=1
  measure cache_write_relay write "$B" cw "$UNIT" 0 || status=1
  fi
  if [ -n "$lab" ] && [ "$ONLY" != rmt1g ]; then
    measure unc_read_rsh read "$A" ur $((16 * MIB)) 4 || status=1
    measure unc_read_ssh read "$C" ur $((16 * MIB)) 4 || status=1
    measure cache_read_1m_rsh read "$A" cr "$UNIT" 60 "$MIB" || status=1
    measure cache_read_1m_ssh read "$C" cr "$UNIT" 60 "$MIB" || status=1
    if out=$(ssh_alone); then
      mbs=$(echo "$out" | awk '{ if ($4 > 0) printf "%.2f", $2 / $4 / 1e6; else print 0 }')
      if [ -z "${best[ssh_alone]:-}" ] ||
         awk -v a="$mbs" -v b="${best[ssh_alone]}" 'BEGIN { exit !(a > b) }'; then
        best[ssh_alone]=$mbs
      fi
    else
      echo "vexd bench: ssh alone failed"
      status=1
    fi
  fi
  if [ -x /usr/sbin/rmt ] && [ "$ONLY" != ssh ]; then
    measure_cmd big_floor_write "$BIN/vexbench" rmt write "$sport" /usr/sbin/rmt \
      "$work/tapes/big.img" "$BIG" "$MIB" || status=1
    measure_cmd big_cache_write "$BIN/vexbench" write "$A" rc "$MIB" "$BIG" || status=1
    measure_cmd big_floor_read "$BIN/vexbench" rmt read "$sport" /usr/sbin/rmt \
      "$work/tapes/big.img" "$BIG" "$MIB" || status=1
    measure_cmd big_cache_read "$BIN/vexbench" read "$A" rc "$MIB" "$BIG" 600 || status=1
  fi
done
[ $status = 0 ] || exit 1

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "inf" }'; }
check() { # label value target
  if awk -v v="$2" -v t="$3" 'BEGIN { exit !(v >= t) }'; then
    echo "    $1 $2 (target >= $3): ok"
  else
    echo "    $1 $2 (target >= $3): MISSED"
    status=1
  fi
}

if [ -z "$ONLY" ]; then
echo "vexd, 1024-byte records, MB/s (best of $REPS; client CPU $CLI, vexd and responder CPU $SRV, tape host CPU $REM, relay CPU $RLY)"
printf '  %-40s %10s\n' "read: responder from memory (floor)" "${best[resp_read]}"
printf '  %-40s %10s  (%s records/s)\n' "read: vexd uncached, emulator" "${best[unc_read]}" "${recs[unc_read]}"
printf '  %-40s %10s\n' "read: vexd cached, emulator" "${best[cache_read]}"
printf '  %-40s %10s  (%s records/s)\n' "read: vexd uncached, real rmt" "${best[rmt_read]}" "${recs[rmt_read]}"
printf '  %-40s %10s\n' "write: responder from memory (floor)" "${best[resp_write]}"
printf '  %-40s %10s\n' "write: vexd uncached, emulator" "${best[unc_write]}"
printf '  %-40s %10s\n' "write: vexd cached, emulator" "${best[cache_write]}"
printf '  %-40s %10s  (%s records/s)\n' "read via 0.5 ms relay: uncached" "${best[unc_read_relay]}" "${recs[unc_read_relay]}"
printf '  %-40s %10s\n' "read via 0.5 ms relay: cached" "${best[cache_read_relay]}"
printf '  %-40s %10s\n' "write via 0.5 ms relay: uncached" "${best[unc_write_relay]}"
printf '  %-40s %10s\n' "write via 0.5 ms relay: cached" "${best[cache_write_relay]}"
echo "  ratios:"
echo "    uncached read / responder $(ratio "${best[unc_read]}" "${best[resp_read]}")"
check "cached read / responder" "$(ratio "${best[cache_read]}" "${best[resp_read]}")" 0.5
check "cached read / uncached read" "$(ratio "${best[cache_read]}" "${best[unc_read]}")" 3
echo "    cached write / uncached write $(ratio "${best[cache_write]}" "${best[unc_write]}")"
echo "    cached write / responder $(ratio "${best[cache_write]}" "${best[resp_write]}")"
check "real rmt uncached records/s" "${recs[rmt_read]}" 250
check "relay: cached read / responder" "$(ratio "${best[cache_read_relay]}" "${best[resp_read]}")" 0.5
check "relay: cached read / uncached read" "$(ratio "${best[cache_read_relay]}" "${best[unc_read_relay]}")" 3
echo "    relay: cached write / uncached write $(ratio "${best[cache_write_relay]}" "${best[unc_write_relay]}")"
fi
if [ -n "$lab" ] && [ "$ONLY" != rmt1g ]; then
  echo "  vexd -r ssh (real sshd) against the stand-in, same emulator, MB/s:"
  printf '  %-40s %10s  (%s records/s)\n' "uncached 1 KiB read: stand-in" "${best[unc_read_rsh]}" "${recs[unc_read_rsh]}"
  printf '  %-40s %10s  (%s records/s)\n' "uncached 1 KiB read: ssh" "${best[unc_read_ssh]}" "${recs[unc_read_ssh]}"
  printf '  %-40s %10s\n' "cached 1 MiB read: stand-in" "${best[cache_read_1m_rsh]}"
  printf '  %-40s %10s\n' "cached 1 MiB read: ssh" "${best[cache_read_1m_ssh]}"
  printf '  %-40s %10s\n' "ssh alone, the tape image (ceiling)" "${best[ssh_alone]}"
  echo "    ssh: uncached 1 KiB read / stand-in $(ratio "${best[unc_read_ssh]}" "${best[unc_read_rsh]}")"
  echo "    ssh: cached 1 MiB read / stand-in $(ratio "${best[cache_read_1m_ssh]}" "${best[cache_read_1m_rsh]}")"
  check "ssh: cached 1 MiB read / ssh alone" "$(ratio "${best[cache_read_1m_ssh]}" "${best[ssh_alone]}")" 0.5
fi
if [ -x /usr/sbin/rmt ] && [ "$ONLY" != ssh ]; then
  echo "vexd, 1 GiB against the real /usr/sbin/rmt, MB/s (best of $REPS)"
  printf '  %-40s %10s\n' "write: client to rmt, 1 MiB (floor)" "${best[big_floor_write]}"
  printf '  %-40s %10s\n' "write: vexd cached, 1 MiB requests" "${best[big_cache_write]}"
  printf '  %-40s %10s\n' "read: client from rmt, 1 MiB (floor)" "${best[big_floor_read]}"
  printf '  %-40s %10s\n' "read: vexd cached, 1 MiB requests" "${best[big_cache_read]}"
  check "real rmt: cached write / floor" "$(ratio "${best[big_cache_write]}" "${best[big_floor_write]}")" 0.8
  check "real rmt: cached read / floor" "$(ratio "${best[big_cache_read]}" "${best[big_floor_read]}")" 0.8
elif [ "$ONLY" != ssh ]; then
  echo "  1 GiB against real rmt: skipped: /usr/sbin/rmt (Debian's tar) is not installed"
fi
exit $status
