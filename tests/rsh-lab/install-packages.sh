#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# tests/rsh-lab/install-packages.sh -- installs the remote shell service inert.
#
# rsh-server and openbsd-inetd are installed with service starts forbidden
# (a temporary policy-rc.d when the host has none), and the shell, login and
# exec entries that rsh-server enables in the host's inetd.conf are turned
# off again: nothing listens on the host.  Does nothing when both packages are
# already there; without root it only says so.
set -euo pipefail
. "$(dirname "$0")/common.sh"

lab_install_packages "rsh-server and openbsd-inetd"
update-inetd --disable shell,login,exec
lab_log "rsh-server and openbsd-inetd installed, host entries disabled"
