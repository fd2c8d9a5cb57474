#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# bench/annald/run.sh -- messages per second through annald's local socket into
# one FILE entry and into ten, against the floors measured in the same run: a
# bare loop that receives one datagram and writes it with one writev per
# output, and the same loop with a select before each receive.  The receivers
# (annald and the floors) are pinned to the last CPU, the senders to the
# others, one each while there are enough (on a 2-core machine all share the
# first); the three are run in alternating order, REPS times, and the
# medians compared.  Targets: annald, which takes every waiting datagram at
# each wake-up and writes each file once per round, reaches twice the bare
# loop with one output and with ten, and writes every line it was sent.
#
# Environment: ORVIX_BIN (the build's bin directory), REPS (default 7),
# COUNT1 and COUNT10 (messages per run with one and ten outputs), SENDERS.
set -uo pipefail
bin=${ORVIX_BIN:?ORVIX_BIN must name the build bin directory}
tool=$bin/annald_bench
[ -x "$tool" ] && [ -x "$bin/annald" ] || { echo "annald bench: $tool or $bin/annald missing"; exit 1; }
reps=${REPS:-7}
count1=${COUNT1:-40000}
count10=${COUNT10:-20000}
senders=${SENDERS:-4}
target=${TARGET:-2.0}

. "$(dirname "$0")/../cpus.sh"
pick_cpus "annald bench" "$senders" || exit 1
echo "receivers on CPU $recv_cpu, $senders senders on CPUs $send_cpus, $reps repetitions"

declare -A rates
status=0
lost=0
for rep in $(seq 1 "$reps"); do
  # Rotate the order of the three sides from one repetition to the next.
  case $((rep % 3)) in
    0) order="bare select annald" ;;
    1) order="select annald bare" ;;
    2) order="annald bare select" ;;
  esac
  for outs in 1 10; do
    count=$count1
    [ "$outs" = 10 ] && count=$count10
    for mode in $order; do
      res=$(taskset -c "$send_cpus" "$tool" run "$mode" "$outs" "$count" "$senders" "$recv_cpu" \
            "$send_cpus")
      rc=$?
      read -r m o rate written expected <<<"$res"
      if [ "$rc" -ne 0 ] || [ "${written:-0}" != "${expected:-x}" ]; then
        echo "rep $rep: $mode with $outs output(s): lines written ${written:-?} of ${expected:-?}"
        lost=1
      fi
      printf 'rep %d  %-6s %2s output(s) %9s msg/s  lines %s of %s\n' \
        "$rep" "$mode" "$outs" "${rate:-?}" "${written:-?}" "${expected:-?}"
      rates[$mode.$outs]="${rates[$mode.$outs]:-} ${rate:-0}"
    done
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo
printf '%-8s %12s %12s %12s %10s %10s\n' outputs "bare/s" "select/s" "annald/s" "vs bare" "vs select"
for outs in 1 10; do
  bare=$(median "${rates[bare.$outs]}")
  sel=$(median "${rates[select.$outs]}")
  ann=$(median "${rates[annald.$outs]}")
  rb=$(awk -v a="$ann" -v b="$bare" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  rs=$(awk -v a="$ann" -v b="$sel" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf '%-8s %12s %12s %12s %10s %10s\n' "$outs" "$bare" "$sel" "$ann" "$rb" "$rs"
  if awk -v r="$rb" -v t="$target" 'BEGIN {exit !(r < t)}'; then
    echo "annald with $outs output(s): $rb of the bare loop, target $target"
    status=1
  fi
  if awk -v r="$rs" 'BEGIN {exit !(r < 0.8)}'; then
    echo "annald with $outs output(s): $rs of the select loop, target 0.80"
    status=1
  fi
done
if [ "$lost" -ne 0 ]; then
  echo "lines were lost"
  status=1
fi
[ "$status" -eq 0 ] && echo "annald bench: targets met, no line lost"
exit $status
