#!/usr/bin/env bash
# Fails when a source file under src/ includes a header of a layer above its own.
# Each folder of src/ is one layer (and one library, which links only the layers before it),
# lowest first:
#   base     log, state files, settings, credentials, JSON reading, fan-out, clocks
#   core     the pure model: records, dates, pricing, positions
#   broker   the broker's REST API, OAuth, rate limits, chain cache
#   session  the API session and its workers
#   stream   DXLink and the quote stream
#   scan     the watchlist scan
#   history  the forward-factor history store
#   ui       widgets, pages and windows
#   app      the session loop over the windows, main.cpp
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(base core broker session stream scan history ui app)

rank_of() {
  local folder=${1%%/*} i
  for i in "${!layers[@]}"; do
    if [ "${layers[$i]}" = "$folder" ]; then
      echo "$i"
      return
    fi
  done
  echo -1
}

failures=0
while IFS= read -r -d '' file; do
  rel=${file#src/}
  own=$(rank_of "$rel")
  if [ "$own" -lt 0 ]; then
    echo "layer check: $file is in no layer's folder" >&2
    failures=$((failures + 1))
    continue
  fi
  while IFS= read -r header; do
    # A bare name is a header beside the file.
    [[ "$header" == */* ]] || header="$(dirname "$rel")/$header"
    theirs=$(rank_of "$header")
    if [ "$theirs" -gt "$own" ]; then
      echo "layer violation: $file (${layers[$own]}) includes \"$header\" (${layers[$theirs]})" >&2
      failures=$((failures + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src -mindepth 2 -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures include(s) reach a layer above their own" >&2
  exit 1
fi
echo "check-layers: every include stays within its layer or below"
