#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz tree one after the other, FUZZ_SECONDS each, and
# prints per target: executions, crashes, timeouts (hangs) and OOMs (memory blow-ups).
#   scripts/fuzz.sh [build-dir] [target ...]        (default build/fuzz, every target)
# Environment: FUZZ_SECONDS (default 60), FUZZ_MAX_LEN (bytes per input, default 16384).
# Corpora grow in <build-dir>/corpus/<target> (seeded from tests/fixtures and from the
# program's own writers), crash inputs are kept in <build-dir>/artifacts/<target>, each
# run's output in <build-dir>/logs/<target>.log. Exit status 1 when anything was found.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build/fuzz}" && pwd)"
shift || true
SECONDS_EACH="${FUZZ_SECONDS:-60}"
MAX_LEN="${FUZZ_MAX_LEN:-16384}"
BIN="$BUILD/fuzzers"
CORPUS="$BUILD/corpus"
ARTIFACTS="$BUILD/artifacts"
LOGS="$BUILD/logs"
FIXTURES="$ROOT/tests/fixtures"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in "$BIN"/fuzz_*; do
    name="$(basename "$f")"
    [ "$name" = fuzz_make_seeds ] || targets+=("$name")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $BIN (build the 'fuzzers' target)" >&2; exit 2; }

# Seeds: the fixtures, then what the program's own writers produce.
mkdir -p "$CORPUS" "$ARTIFACTS" "$LOGS"
"$BIN/fuzz_make_seeds" "$FIXTURES" "$CORPUS"
mkdir -p "$CORPUS"/fuzz_{dxlink_frames,chain_answer,market_metrics,watchlist}
cp "$FIXTURES"/dxlink/*.frames "$CORPUS/fuzz_dxlink_frames/"
cp "$FIXTURES"/broker/nested_chain.json "$CORPUS/fuzz_chain_answer/"
cp "$FIXTURES"/broker/market_metrics.json "$CORPUS/fuzz_market_metrics/"
cp "$ROOT"/data/full.csv "$CORPUS/fuzz_watchlist/"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export QT_QPA_PLATFORM=offscreen

found=0
printf '%-26s %8s %12s %8s %6s %5s\n' target seconds executions crashes hangs OOMs
for t in "${targets[@]}"; do
  mkdir -p "$CORPUS/$t" "$ARTIFACTS/$t"
  log="$LOGS/$t.log"
  start=$(date +%s)
  # Fork mode keeps fuzzing past a crash, a hang or an OOM, so each is counted.
  "$BIN/$t" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$SECONDS_EACH" -max_len="$MAX_LEN" -rss_limit_mb=2048 -timeout=10 \
    -dict="$ROOT/fuzz/json.dict" -artifact_prefix="$ARTIFACTS/$t/" "$CORPUS/$t" >"$log" 2>&1 || true
  took=$(( $(date +%s) - start ))
  # Status lines: "#<executions>: cov: ... oom/timeout/crash: <o>/<t>/<c> time: ..."
  last="$(grep -aE '^#[0-9]+: .*oom/timeout/crash:' "$log" | tail -n 1 || true)"
  execs="$(sed -nE 's/^#([0-9]+):.*/\1/p' <<<"$last")"
  read -r ooms hangs crashes < <(sed -nE 's#.*oom/timeout/crash: ([0-9]+)/([0-9]+)/([0-9]+).*#\1 \2 \3#p' <<<"$last")
  printf '%-26s %8s %12s %8s %6s %5s\n' "$t" "$took" "${execs:-?}" "${crashes:-?}" "${hangs:-?}" "${ooms:-?}"
  if [ -z "$last" ] || [ "${crashes:-1}" != 0 ] || [ "${hangs:-1}" != 0 ] || [ "${ooms:-1}" != 0 ]; then
    found=1
  fi
done
if [ "$found" != 0 ]; then
  echo "Findings: see $LOGS and the inputs in $ARTIFACTS" >&2
  exit 1
fi
