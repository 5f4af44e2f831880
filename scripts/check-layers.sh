#!/usr/bin/env bash
# Fails when a source file under src/ includes a header of a layer above its own.
# Layers, lowest first (each library links only those before it):
#   base     app/ log, state files, settings, fan-out: kestrive_base's sources, qtpool.h and thread_affinity.h
#   core     core/
#   broker   broker/
#   session  app/ sources of kestrive_session (the API session and its workers)
#   stream   stream/
#   scan     scan/
#   history  history/ (the forward-factor history store)
#   ui       ui/
#   app      every other app/ file: the session loop over the windows, main.cpp
# src/app/ holds three layers, so its files are placed by the library that compiles them.
set -euo pipefail
cd "$(dirname "$0")/.."

# "<library> <stem>" for every source listed in an add_library block of src/app.
app_sources=$(awk '
  /add_library\(/ { lib = $0; sub(/.*add_library\(/, "", lib); sub(/[ )].*/, "", lib); inlib = 1 }
  inlib { for (i = 1; i <= NF; i++) if ($i ~ /\.cpp\)?$/) { f = $i; sub(/\)$/, "", f); sub(/\.cpp$/, "", f); print lib, f } }
  inlib && /\)/ { inlib = 0 }
' src/app/CMakeLists.txt)

app_rank() {
  local stem=$1 lib
  # Header-only helpers of the lowest layer.
  case "$stem" in qtpool | thread_affinity) echo 0; return ;; esac
  lib=$(awk -v s="$stem" '$2 == s { print $1; exit }' <<<"$app_sources")
  case "$lib" in
    kestrive_base) echo 0 ;;
    kestrive_session) echo 3 ;;
    *) echo 8 ;;
  esac
}

rank_of() {
  case "$1" in
    app/*) local stem=${1#app/}; app_rank "${stem%.*}" ;;
    core/*) echo 1 ;;
    broker/*) echo 2 ;;
    stream/*) echo 4 ;;
    scan/*) echo 5 ;;
    history/*) echo 6 ;;
    ui/*) echo 7 ;;
    *) echo -1 ;;
  esac
}

names=(base core broker session stream scan history ui app)
failures=0
while IFS= read -r -d '' file; do
  rel=${file#src/}
  own=$(rank_of "$rel")
  [ "$own" -ge 0 ] || continue
  while IFS= read -r header; do
    # A bare name is a header beside the file.
    [[ "$header" == */* ]] || header="$(dirname "$rel")/$header"
    theirs=$(rank_of "$header")
    if [ "$theirs" -gt "$own" ]; then
      echo "layer violation: $file (${names[$own]}) includes \"$header\" (${names[$theirs]})" >&2
      failures=$((failures + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures include(s) reach a layer above their own" >&2
  exit 1
fi
echo "check-layers: every include stays within its layer or below"
