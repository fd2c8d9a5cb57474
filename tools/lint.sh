#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# make lint: clang-tidy (with the checked-in .clang-tidy) and cppcheck over the
# programs and libraries, using the compile commands of a configured build
# tree.  Tests, fakes and benchmarks are not held to it.  Any finding of
# either tool fails the run; the verdict is zero findings.
#   usage: tools/lint.sh [build-dir] [jobs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
jobs=${2:-2}
dirs='platform|privilege|tail|touch|tools|vexd|annald'

for tool in clang-tidy cppcheck python3; do
  command -v "$tool" >/dev/null || { echo "lint: $tool is not installed" >&2; exit 1; }
done
[ -f "$build/compile_commands.json" ] ||
  { echo "lint: $build/compile_commands.json is missing (configure first)" >&2; exit 1; }

# The compile commands of the program and library sources only, so that both
# tools see exactly the flags of the real build and nothing else.
work="$build/lint"
mkdir -p "$work"
python3 - "$root" "$build/compile_commands.json" "$work/compile_commands.json" "$dirs" <<'EOF'
import json, re, sys
root, src, dst, dirs = sys.argv[1:]
keep = re.compile(re.escape(root) + "/(" + dirs + ")/")
with open(src) as f:
    cmds = [c for c in json.load(f) if keep.match(c["file"])]
with open(dst, "w") as f:
    json.dump(cmds, f, indent=1)
with open(dst + ".files", "w") as f:
    f.writelines(c["file"] + "\n" for c in cmds)
EOF

status=0
echo "lint: clang-tidy over $(wc -l <"$work/compile_commands.json.files") files"
# One file per run, several at once, each run's findings printed in one piece
# without clang-tidy's count of the warnings it generated.
tidy_one='out=$(clang-tidy -p "$1" --quiet --header-filter="$2" "$3" 2>&1); rc=$?
printf "%s\n" "$out" | grep -v -E "^[0-9]+ warnings?( and [0-9]+ errors?)? generated\.$" || true
exit $rc'
if ! xargs -P "$jobs" -I{} sh -c "$tidy_one" tidy "$work" "^$root/($dirs)/" {} \
       <"$work/compile_commands.json.files"; then
  status=1
fi

echo "lint: cppcheck"
if ! cppcheck --project="$work/compile_commands.json" --std=c++20 --quiet \
       --enable=warning,performance,portability --inline-suppr \
       --error-exitcode=1 -j "$jobs" \
       --template='{file}:{line}:{column}: {severity}: {message} [{id}]'; then
  status=1
fi

[ "$status" -eq 0 ] && echo "lint: no findings"
exit "$status"
