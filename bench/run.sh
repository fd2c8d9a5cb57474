#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# make bench: runs every benchmark script in bench/*/run.sh with the build's
# bin directory.  Each prints its figures and the ratios against its floor,
# measured in the same run, and exits non-zero when a target ratio is missed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
export ORVIX_BIN="$build/bin" ORVIX_BUILD="$build" ORVIX_SOURCE=$(dirname "$here")
status=0
for b in "$here"/*/run.sh; do
  [ -e "$b" ] || continue
  echo "=== bench $(basename "$(dirname "$b")")"
  bash "$b" || status=1
done
exit $status
