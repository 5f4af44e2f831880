#!/usr/bin/env bash
# Runs every benchmark of an optimised build tree: the Google Benchmark
# programs, then start-up to the sign-in window, then the main window under
# streaming load (GUI_LOAD_SECONDS long, 600 unless set).
set -euo pipefail
dir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
for b in "$dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
echo "== startup"
"$root/bench/startup" --kestrive "$dir/bin/kestrive"
echo "== gui_load"
"$dir/bench/gui_load" --seconds "${GUI_LOAD_SECONDS:-600}"
