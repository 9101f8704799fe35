#!/usr/bin/env bash
# clang-tidy with the committed .clang-tidy on every source file of the programs, from the
# compilation database of the build folder $1, $2 files at a time in parallel. Prints only the
# findings (not clang-tidy's count of the suppressed ones) and fails when there is any.
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
git ls-files 'server/*.cpp' 'client/*.cpp' 'sim/*.cpp' |
  xargs -P "$jobs" -n 2 clang-tidy -p "$build" --quiet >"$out" 2>&1 || status=$?
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$out" || true
if [ "$status" -ne 0 ]; then echo "clang-tidy: findings above" >&2; exit 1; fi
echo "clang-tidy: no findings"
