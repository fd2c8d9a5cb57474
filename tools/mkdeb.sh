#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
#
# make deb: the Debian packages of this tree, built by dpkg-buildpackage
# from debian/, and checked by lintian.
#
#   tools/mkdeb.sh OUTDIR [JOBS]
#
# The tree is copied into OUTDIR/src first (the files git tracks, or the
# whole tree without its build directories outside a git checkout), because
# dpkg-buildpackage builds in place and leaves its packages in the parent
# directory: the source tree stays as it was and everything lands in OUTDIR.
# Exits non-zero when the build fails or lintian reports an error; lintian's
# warnings are shown and let pass.  Without dpkg-buildpackage, debhelper or
# lintian it says which is missing and exits 77.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: mkdeb.sh OUTDIR [JOBS]}
jobs=${2:-2}

for tool in dpkg-buildpackage dh lintian; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "mkdeb: $tool is not installed; no packages built" >&2
    exit 77
  fi
done

version=$(sed -n '1s/^orvix (\([^)]*\)).*/\1/p' "$here/debian/changelog")
mkdir -p "$out"
out=$(cd "$out" && pwd)
src="$out/src/orvix-$version"
rm -rf "$out/src"
mkdir -p "$src"
if git -C "$here" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files as they are now in the work tree, edits included.
  (cd "$here" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null --no-recursion -T - -cf -) | tar -C "$src" -xf -
else
  (cd "$here" && tar --exclude='./build*' --exclude=./.git -cf - .) | tar -C "$src" -xf -
fi

rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
  dpkg-buildpackage -b -us -uc)
mv "$out"/src/*.deb "$out"/src/*.changes "$out"/src/*.buildinfo "$out"/
changes=$(ls "$out"/*.changes)
echo "mkdeb: lintian $changes"
lintian --fail-on error --no-tag-display-limit "$changes"
ls "$out"/*.deb
