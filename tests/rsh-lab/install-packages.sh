#!/usr/bin/env bash
# tests/rsh-lab/install-packages.sh -- installs the remote shell service inert.
#
# rsh-server and openbsd-inetd are installed with service starts forbidden
# (a temporary policy-rc.d when the host has none), and the shell, login and
# exec entries that rsh-server enables in the host's inetd.conf are turned
# off again: nothing listens on the host.  Does nothing when both packages are
# already there; without root it only says so.
set -euo pipefail
. "$(dirname "$0")/common.sh"

if rsh_have rsh-server && rsh_have openbsd-inetd; then
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  rsh_log "installing rsh-server and openbsd-inetd needs root; not installed"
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
pkgs=(rsh-server openbsd-inetd)
if ! apt-get install -y -qq --no-install-recommends "${pkgs[@]}"; then
  apt-get update -qq || true
  apt-get install -y -qq --no-install-recommends "${pkgs[@]}"
fi
update-inetd --disable shell,login,exec
rsh_log "rsh-server and openbsd-inetd installed, host entries disabled"
