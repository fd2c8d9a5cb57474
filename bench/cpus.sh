# SPDX-License-Identifier: BSD-2-Clause
# bench/cpus.sh -- sourced by the annald benchmarks: where the receivers and
# the senders run.

# pick_cpus NAME SENDERS: the receiver on the last CPU this process may use,
# the senders on the others in turn, the last first (on a small machine they
# share them).  Sets recv_cpu and send_cpus (comma-separated, one per
# sender); fails with a message naming NAME on fewer than two CPUs.
pick_cpus() {
  local name=$1 count=$2 cpus others send=() i k
  read -r -a cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
  if [ "${#cpus[@]}" -lt 2 ]; then
    echo "$name: needs 2 CPUs, has ${#cpus[@]}"
    return 1
  fi
  recv_cpu=${cpus[${#cpus[@]} - 1]}
  others=("${cpus[@]:0:${#cpus[@]} - 1}")
  for i in $(seq 0 $((count - 1))); do
    k=$((${#others[@]} - 1 - i % ${#others[@]}))
    send+=("${others[k]}")
  done
  send_cpus=$(IFS=,; echo "${send[*]}")
}
