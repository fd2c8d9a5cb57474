#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
#
# The licence line of every source, script and build file.
#
#   tools/spdx.sh           adds the line, in the file's comment syntax, to
#                           each tracked file that lacks it (after a "#!" line)
#   tools/spdx.sh --check   lists the files that lack it; exit 1 if any do
#
# The files are those git tracks; a file counts when its name says it is C or
# C++, Python, shell, CMake, make, a template of the build, a manual page or a
# debhelper rules file, or when git records it as executable.  Data (tables,
# corpora, sample configuration, the README) carries no line, and neither
# does a manual page that is only a ".so" link to another.  Outside a git
# checkout there is nothing to list: exit 2 with a word saying so.
set -euo pipefail
cd "$(dirname "$0")/.."

LINE='SPDX-License-Identifier: BSD-2-Clause'

# The comment that holds the line for a file, or nothing for a file that is
# not source, script or build file.
comment_for() {
  case "$1" in
    *.cpp | *.h | *.c | *.h.in) echo "// $LINE" ;;
    *.py | *.sh | *.cmake | */CMakeLists.txt | CMakeLists.txt | Makefile | *.in | \
      *.map | .ci/run | .gitignore | .clang-format | .clang-tidy | debian/rules) echo "# $LINE" ;;
    man/man[1-8]/*.[1-8]) echo ".\\\" $LINE" ;;
    *) if [ "$2" = 100755 ]; then echo "# $LINE"; fi ;;
  esac
}

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "spdx: not a git checkout, nothing to list" >&2
  exit 2
fi

check=0
[ "${1:-}" = --check ] && check=1
missing=0
while IFS=$'\t' read -r meta path; do
  mode=${meta%% *}
  [ -f "$path" ] && [ ! -L "$path" ] || continue
  want=$(comment_for "$path" "$mode")
  [ -n "$want" ] || continue
  # A manual page that is only a ".so" link to another is no text of its own.
  case "$want" in .*) if head -n 1 "$path" | grep -q '^\.so '; then continue; fi ;; esac
  # The line belongs in the first three lines (after a "#!" line or a
  # design-note opener at the latest).
  if head -n 3 "$path" | grep -qF "$LINE"; then
    continue
  fi
  missing=$((missing + 1))
  if [ $check = 1 ]; then
    echo "$path"
    continue
  fi
  tmp=$(mktemp "$path.spdx.XXXXXX")
  if head -n 1 "$path" | grep -q '^#!'; then
    { head -n 1 "$path"; printf '%s\n' "$want"; tail -n +2 "$path"; } >"$tmp"
  else
    { printf '%s\n' "$want"; cat "$path"; } >"$tmp"
  fi
  chmod --reference="$path" "$tmp"
  mv "$tmp" "$path"
  echo "spdx: added to $path"
done < <(git ls-files -s | sed 's/^\([0-9]*\) [0-9a-f]* [0-9]*/\1/')

if [ $check = 1 ] && [ $missing -gt 0 ]; then
  echo "spdx: $missing file(s) lack \"$LINE\"" >&2
  exit 1
fi
exit 0
