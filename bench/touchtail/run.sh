#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# make bench, touch and tail.  Measured in one run, each pair alternated over
# the repetitions, both sides pinned to the same CPU, medians compared:
#   tail -10 on a 1 GiB sparse file against a 64 MiB one (must stay near 1:
#     the cost must not grow with the file), and against a C floor that
#     opens the file, preads its last 40960 bytes and writes them;
#   touch of 10000 existing files against stat + utimensat in one C loop;
#   the start-up of touch on one file against the C loop on one file, run
#     200 times each (what the shared C++ runtime costs a small command);
#   tail +1 of a 256 MiB file into a pipe against cat, and tail -f catching
#     up with 256 MiB appended to the file it follows against cat of the
#     same 256 MiB (first byte to last byte, both into a pipe): the copy
#     speed must be at least 0.9 of cat's.
# Exits 1 when the sparse-file ratio or a copy-speed ratio misses its bound.
set -euo pipefail
bin=${ORVIX_BIN:?ORVIX_BIN is not set}
build=${ORVIX_BUILD:?ORVIX_BUILD is not set}
here=$(cd "$(dirname "$0")" && pwd)
tools=$build/bench/touchtail
mkdir -p "$tools"
for t in benchloop followbench tailfloor touchfloor; do
  cc -O2 -Wall -o "$tools/$t" "$here/$t.c"
done

scratch=$(mktemp -d /tmp/orvix-bench-touchtail.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cpu=$(( $(nproc) - 1 ))
reps=${BENCH_REPS:-7}
loop() { taskset -c "$cpu" "$tools/benchloop" "$@"; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
us() { awk -v t="$1" -v n="$2" 'BEGIN {printf "%.1f us", t / n / 1000}'; }
ms() { awk -v t="$1" 'BEGIN {printf "%.1f ms", t / 1000000}'; }

# A sparse file of the given size whose last 48894 bytes are numbered lines.
sparse() {
  local f=$1 size=$2
  seq 1 10000 > "$scratch/lines"
  local len
  len=$(stat -c %s "$scratch/lines")
  truncate -s "$size" "$f"
  dd if="$scratch/lines" of="$f" oflag=seek_bytes seek=$(( size - len )) conv=notrunc status=none
}

echo "CPU $cpu, $reps alternated repetitions, medians"

# tail -10: 1 GiB sparse, 64 MiB sparse, and the C floor on the 1 GiB file.
sparse "$scratch/big" $(( 1 << 30 ))
sparse "$scratch/small" $(( 64 << 20 ))
runs=200
big=() small=() floor=()
for _ in $(seq "$reps"); do
  big+=("$(loop "$runs" "$bin/tail" -10 "$scratch/big")")
  small+=("$(loop "$runs" "$bin/tail" -10 "$scratch/small")")
  floor+=("$(loop "$runs" "$tools/tailfloor" "$scratch/big")")
done
mb=$(median "${big[@]}") ms_=$(median "${small[@]}") mf=$(median "${floor[@]}")
sparse_ratio=$(ratio "$mb" "$ms_")
echo "tail -10, 1 GiB sparse vs 64 MiB:        ratio $sparse_ratio ($(us "$mb" $runs) vs $(us "$ms_" $runs) per run)"
echo "tail -10, 1 GiB vs open+pread+write in C: ratio $(ratio "$mb" "$mf") ($(us "$mb" $runs) vs $(us "$mf" $runs) per run)"

# touch of 10000 existing files against the C loop.
mkdir "$scratch/files"
cd "$scratch/files"
files=()
for i in $(seq 0 9999); do files+=("f$i"); done
: > f0
printf '%s\0' "${files[@]}" | xargs -0 "$bin/touch"
tt=() tf=()
for _ in $(seq "$reps"); do
  tt+=("$(loop 1 "$bin/touch" "${files[@]}")")
  tf+=("$(loop 1 "$tools/touchfloor" "${files[@]}")")
done
mt=$(median "${tt[@]}") mtf=$(median "${tf[@]}")
echo "touch 10000 files vs stat+utimensat loop: ratio $(ratio "$mt" "$mtf") ($(ms "$mt") vs $(ms "$mtf"))"
st=() sf=()
for _ in $(seq "$reps"); do
  st+=("$(loop "$runs" "$bin/touch" f0)")
  sf+=("$(loop "$runs" "$tools/touchfloor" f0)")
done
mst=$(median "${st[@]}") msf=$(median "${sf[@]}")
echo "touch of one file, start-up vs the C loop:  ratio $(ratio "$mst" "$msf") ($(us "$mst" $runs) vs $(us "$msf" $runs) per run)"
cd "$scratch"

# tail +1 of 256 MiB into a pipe against cat.
{ yes 'a line of text that the benchmark copies' || true; } | head -c $(( 256 << 20 )) > "$scratch/copy"
ct=() cc_=()
for _ in $(seq "$reps"); do
  ct+=("$(loop -p 1 "$bin/tail" +1 "$scratch/copy")")
  cc_+=("$(loop -p 1 "$(command -v cat)" "$scratch/copy")")
done
mct=$(median "${ct[@]}") mcc=$(median "${cc_[@]}")
copy_speed=$(ratio "$mcc" "$mct")
echo "tail +1 256 MiB into a pipe, speed of cat's: $copy_speed ($(ms "$mct") vs $(ms "$mcc"))"

# tail -f catching up with 256 MiB appended, against cat of the same bytes.
ft=() fc=()
for _ in $(seq "$reps"); do
  ft+=("$(taskset -c "$cpu" "$tools/followbench" tail "$bin/tail" "$scratch/follow" $(( 256 << 20 )))")
  fc+=("$(taskset -c "$cpu" "$tools/followbench" copy "$(command -v cat)" "$scratch/follow" $(( 256 << 20 )))")
done
mft=$(median "${ft[@]}") mfc=$(median "${fc[@]}")
follow_speed=$(ratio "$mfc" "$mft")
echo "tail -f catching up 256 MiB, speed of cat's: $follow_speed ($(ms "$mft") vs $(ms "$mfc"))"

status=0
if awk -v r="$sparse_ratio" 'BEGIN {exit !(r > 1.5)}'; then
  echo "FAIL: tail -10 on the 1 GiB file costs more than 1.5 times the 64 MiB one"
  status=1
fi
for r in "tail +1:$copy_speed" "tail -f:$follow_speed"; do
  if awk -v r="${r#*:}" 'BEGIN {exit !(r < 0.9)}'; then
    echo "FAIL: ${r%%:*} copies at less than 0.9 of cat's speed"
    status=1
  fi
done
exit $status
