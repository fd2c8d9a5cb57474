#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# make demo: the system at work in a scratch root.  Each part of the demo is a
# script in tools/demo.d, run in name order with the build's bin directory and
# a scratch directory of its own; tools/demo.d/lib holds what parts share.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
export ORVIX_BIN="$build/bin" ORVIX_SOURCE=$(dirname "$here") TZ=${TZ:-UTC}
status=0
for part in "$here"/demo.d/*.sh; do
  [ -e "$part" ] || continue
  scratch=$(mktemp -d /tmp/orvix-demo.XXXXXX)
  chmod 755 "$scratch"
  echo "=== $(basename "$part" .sh)"
  if ! bash "$part" "$scratch"; then
    echo "demo part $(basename "$part") failed; scratch kept in $scratch"
    status=1
    continue
  fi
  rm -rf "$scratch"
done
exit $status
