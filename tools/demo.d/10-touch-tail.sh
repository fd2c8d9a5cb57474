#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# touch, datemark and tail at work in the scratch directory $1: dates set
# with -t and the old date-first form, reference files, the tail counts from
# the end and from the start, reverse order, a pipe and a short follow run.
set -euo pipefail
bin=${ORVIX_BIN:?ORVIX_BIN is not set}
cd "${1:?usage: 10-touch-tail.sh scratch-dir}"
export TZ=${TZ:-UTC}
show() { echo "\$ $*"; "$@"; }
times() { stat -c '  %n: access %x, modify %y' "$@"; }

echo "--- touch and datemark"
show "$bin/touch" notes
times notes
show "$bin/touch" -t 199912312359.30 notes
times notes
show "$bin/touch" 0704120024 notes report   # old form: 4 July 2024 12:00, creates report
times notes report
show "$bin/touch" -a -t 200001010000 notes  # access time only
times notes
show "$bin/touch" -r notes copy
times copy
show "$bin/datemark" 0101000070 report
times report
ls --full-time notes report copy | sed 's/^/  /'
echo "\$ $bin/touch -c missing; datemark missing; touch -t 2100010100 x"
set +e
"$bin/touch" -c missing 2>&1; echo "  exit $?"
"$bin/datemark" missing 2>&1; echo "  exit $?"
"$bin/touch" -t 2100010100 x 2>&1; echo "  exit $?"
set -e

echo "--- tail"
seq 1 1000 > numbers
show "$bin/tail" -3 numbers
show "$bin/tail" +998 numbers
show "$bin/tail" -12c numbers
show "$bin/tail" -4r numbers
echo "\$ seq 1 100000 | $bin/tail -2"
seq 1 100000 | "$bin/tail" -2
echo "\$ $bin/tail -5lc numbers"
"$bin/tail" -5lc numbers 2>&1 || echo "  exit $?"

echo "--- tail -f: lines appended after the start appear"
printf 'first\n' > log
"$bin/tail" -f log > follow.out &
pid=$!
sleep 0.3
printf 'second\nthird\n' >> log
for _ in $(seq 1 30); do
  grep -q third follow.out && break
  sleep 0.1
done
kill "$pid"; wait "$pid" 2>/dev/null || true
sed 's/^/  /' follow.out
grep -q third follow.out
