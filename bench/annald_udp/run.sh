#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# bench/annald_udp/run.sh -- datagrams per second from four senders over UDP
# into one FILE entry of annald, against two floors measured in the same run:
# the bare loop (one recv and one writev per datagram) and the batched loop
# (select, recvmmsg of 64, one writev per round).  The receivers are pinned
# to the last CPU; the senders share the others (on a 2-core machine all four
# share the first).  The three run in alternating order REPS times and the
# medians are compared.  Targets: annald logs at least 0.8 of the batched
# loop's rate and loses at most 1 % of what was sent.
#
# Environment: ORVIX_BIN (the build's bin directory), REPS (default 5),
# COUNT (datagrams per run, default 200000), SENDERS (default 4).
set -uo pipefail
bin=${ORVIX_BIN:?ORVIX_BIN must name the build bin directory}
tool=$bin/annald_udp_bench
[ -x "$tool" ] && [ -x "$bin/annald" ] || { echo "annald udp bench: $tool or $bin/annald missing"; exit 1; }
reps=${REPS:-5}
count=${COUNT:-200000}
senders=${SENDERS:-4}
target=${TARGET:-0.8}
maxloss=${MAXLOSS:-0.01}

. "$(dirname "$0")/../cpus.sh"
pick_cpus "annald udp bench" "$senders" || exit 1
echo "receivers on CPU $recv_cpu, $senders senders on CPUs $send_cpus, $reps repetitions"

declare -A rates losses
for rep in $(seq 1 "$reps"); do
  case $((rep % 3)) in
    0) order="bare batched annald" ;;
    1) order="batched annald bare" ;;
    2) order="annald bare batched" ;;
  esac
  for mode in $order; do
    res=$("$tool" run "$mode" "$count" "$senders" "$recv_cpu" "$send_cpus")
    read -r m rate written sent <<<"$res"
    loss=$(awk -v w="${written:-0}" -v s="${sent:-1}" 'BEGIN {printf "%.4f", 1 - w / s}')
    printf 'rep %d  %-8s %9s lines/s  written %s of %s (lost %s)\n' \
      "$rep" "$mode" "${rate:-?}" "${written:-?}" "${sent:-?}" "$loss"
    rates[$mode]="${rates[$mode]:-} ${rate:-0}"
    losses[$mode]="${losses[$mode]:-} $loss"
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

bare=$(median "${rates[bare]}")
bat=$(median "${rates[batched]}")
ann=$(median "${rates[annald]}")
loss=$(median "${losses[annald]}")
ratio=$(awk -v a="$ann" -v b="$bat" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
echo
printf '%12s %12s %12s %10s %10s\n' "bare/s" "batched/s" "annald/s" "vs batched" "lost"
printf '%12s %12s %12s %10s %10s\n' "$bare" "$bat" "$ann" "$ratio" "$loss"
status=0
if awk -v r="$ratio" -v t="$target" 'BEGIN {exit !(r < t)}'; then
  echo "annald over UDP: $ratio of the batched loop, target $target"
  status=1
fi
if awk -v l="$loss" -v m="$maxloss" 'BEGIN {exit !(l > m)}'; then
  echo "annald over UDP lost $loss of what was sent, at most $maxloss allowed"
  status=1
fi
[ "$status" -eq 0 ] && echo "annald udp bench: targets met"
exit $status
