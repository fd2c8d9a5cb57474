#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# tests/install/get-logrotate.sh -- makes logrotate available to the install
# tests without installing it: the Debian packages of logrotate and its popt
# library are downloaded and unpacked under /opt/orvix-ci/logrotate, so no
# timer, cron job or configuration of the host's is added (the package
# itself would pull in a cron daemon and a daily rotation of the host's
# logs).  Does nothing when the host has logrotate or the copy exists.
set -euo pipefail
dest=/opt/orvix-ci/logrotate
log() { echo "get-logrotate: $*" >&2; }

if command -v logrotate >/dev/null 2>&1 || [ -x /usr/sbin/logrotate ] || [ -x "$dest/usr/sbin/logrotate" ]; then
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  log "unpacking logrotate under $dest needs root; the logrotate tests will be skipped"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if ! apt-get download logrotate libpopt0 >/dev/null 2>&1; then
  apt-get update -qq || true
  if ! apt-get download logrotate libpopt0 >/dev/null; then
    log "logrotate could not be downloaded; the logrotate tests will be skipped"
    exit 0
  fi
fi
mkdir -p "$dest"
for deb in ./*.deb; do
  dpkg-deb -x "$deb" "$dest"
done
# The library goes where the tests point LD_LIBRARY_PATH: $dest/usr/lib.
mkdir -p "$dest/usr/lib"
find "$dest" -name 'libpopt.so*' -exec cp -a {} "$dest/usr/lib/" \;
LD_LIBRARY_PATH="$dest/usr/lib" "$dest/usr/sbin/logrotate" --version >/dev/null
log "logrotate unpacked under $dest"
