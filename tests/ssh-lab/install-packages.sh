#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# tests/ssh-lab/install-packages.sh -- installs the OpenSSH server inert.
#
# openssh-server is installed with service starts forbidden (a temporary
# policy-rc.d when the host has none), and the boot-time start that the
# package enables is turned off again (systemd units and init script alike):
# nothing listens on the host, now or after a reboot.  The lab makes
# its own host key; the package's keys in /etc/ssh are never used.  Does
# nothing when the package is already there; without root it only says so.
set -euo pipefail
. "$(dirname "$0")/common.sh"

lab_install_packages openssh-server
if command -v systemctl >/dev/null; then
  systemctl disable ssh.service ssh.socket >/dev/null 2>&1 || true
  if [ -d /run/systemd/system ]; then
    systemctl stop ssh.service ssh.socket >/dev/null 2>&1 || true
  fi
fi
update-rc.d ssh disable >/dev/null 2>&1 || true
lab_log "openssh-server installed, no server started"
