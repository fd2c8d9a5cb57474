#!/usr/bin/env bash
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

if ssh_have openssh-server && ssh_have openssh-client; then
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  ssh_log "installing openssh-server needs root; not installed"
  exit 0
fi

guard=
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  guard=/usr/sbin/policy-rc.d
  trap 'rm -f "$guard"' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
pkgs=(openssh-server openssh-client)
if ! apt-get install -y -qq --no-install-recommends "${pkgs[@]}"; then
  apt-get update -qq || true
  apt-get install -y -qq --no-install-recommends "${pkgs[@]}"
fi
if command -v systemctl >/dev/null; then
  systemctl disable ssh.service ssh.socket >/dev/null 2>&1 || true
  if [ -d /run/systemd/system ]; then
    systemctl stop ssh.service ssh.socket >/dev/null 2>&1 || true
  fi
fi
update-rc.d ssh disable >/dev/null 2>&1 || true
ssh_log "openssh-server installed, no server started"
