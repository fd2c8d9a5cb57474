#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# tests/rsh-lab/teardown.sh -- removes the lab that setup.sh started.
#
# Ends every process of the namespace by pid (SIGTERM, up to 10 s, then
# SIGKILL), deletes the namespace and the link, and removes the state
# directory when it carries the lab's marker.  --purge also removes the
# packages.  Exits non-zero when something is left behind.
set -uo pipefail
. "$(dirname "$0")/common.sh"
lab_need_root
lab_remove
if [ "${1:-}" = --purge ]; then
  lab_purge rsh-server openbsd-inetd
  for p in tcpd update-inetd libwrap0; do
    if apt-mark showauto | grep -qx "$p" &&
       apt-get -s purge "$p" | grep -c '^Purg' | grep -qx 1; then
      apt-get purge -y -qq "$p"
    fi
  done
fi
lab_all_gone || exit 1
