#!/usr/bin/env bash
# Runs clang-tidy with the root .clang-tidy over the given files, or over every
# source file of src/, on two cores. Needs a configured tree for its
# compile_commands.json (build/test unless a build directory comes first).
#   scripts/tidy.sh [build-dir] [files...]
#   scripts/tidy.sh [build-dir] --changed [base]   the files changed since the merge base with base (main)
# A header is checked through the .cpp beside it. Exits non-zero on any finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=build/test
if [ $# -gt 0 ] && [ -f "$1/compile_commands.json" ]; then
  dir=$1
  shift
fi
[ -f "$dir/compile_commands.json" ] || { echo "tidy: no $dir/compile_commands.json (configure with make test-tree)" >&2; exit 2; }

if [ "${1:-}" = "--changed" ]; then
  base=$(git merge-base HEAD "${2:-main}" 2>/dev/null || git rev-parse 'HEAD^' 2>/dev/null || true)
  [ "$base" = "$(git rev-parse HEAD)" ] && base=$(git rev-parse 'HEAD^' 2>/dev/null || true)
  [ -n "$base" ] || { echo "tidy: nothing to compare with"; exit 0; }
  mapfile -t given < <(git diff --name-only --diff-filter=d "$base" -- 'src/*.cpp' 'src/*.h')
  [ ${#given[@]} -gt 0 ] || { echo "tidy: no source file changed since ${base:0:12}"; exit 0; }
else
  given=("$@")
fi

files=()
if [ ${#given[@]} -eq 0 ]; then
  mapfile -t files < <(git ls-files 'src/*.cpp')
else
  for f in "${given[@]}"; do
    case $f in
      *.cpp) files+=("$f") ;;
      *.h) [ -f "${f%.h}.cpp" ] && files+=("${f%.h}.cpp") ;;
    esac
  done
fi
mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | sed '/^$/d')
[ ${#files[@]} -gt 0 ] || { echo "tidy: no source file to check"; exit 0; }
echo "tidy: ${#files[@]} file(s) with $(clang-tidy --version | grep -o 'version [0-9.]*')"

if command -v run-clang-tidy >/dev/null; then
  # run-clang-tidy takes regular expressions over the paths of the compilation database.
  patterns=()
  for f in "${files[@]}"; do
    patterns+=("^$(printf '%s' "$root/$f" | sed 's/[].[^$*+?(){}|\\]/\\&/g')\$")
  done
  set +e
  run-clang-tidy -p "$dir" -j 2 -quiet -header-filter "^$root/src/" "${patterns[@]}" 2>&1 \
    | sed 's/\x1b\[[0-9;]*m//g' \
    | grep -vE '^(clang-tidy|[0-9]+ warnings? generated\.|Suppressed [0-9]+ warnings|Use -header-filter)'
  rc=${PIPESTATUS[0]}
  set -e
  exit "$rc"
fi
printf '%s\n' "${files[@]}" \
  | xargs -P 2 -n 4 clang-tidy -p "$dir" --quiet -header-filter "^$root/src/" 2> >(grep -vE '^[0-9]+ warnings? generated\.' >&2)
