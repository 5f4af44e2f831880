#!/usr/bin/env bash
# Runs the vendors' own clients (from npm) against a fresh kestrive-sim.
# usage: run_conformance.sh <path to kestrive-sim> <cache directory>
# The packages are installed once into the cache directory and reused while
# package-lock.json is unchanged. Any failure, npm's included, fails the test.
set -uo pipefail

sim=${1:?kestrive-sim path}
cache=${2:?cache directory}
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }

command -v node >/dev/null || fail "node is not installed"
command -v npm >/dev/null || fail "npm is not installed"
major=$(node -p 'process.versions.node.split(".")[0]')
[ "$major" -ge 20 ] || fail "node $(node --version) is older than the packages' engines (>=20)"

mkdir -p "$cache" || fail "cannot create $cache"
if ! cmp -s "$here/package-lock.json" "$cache/package-lock.json" || [ ! -d "$cache/node_modules/@tastytrade/api" ] \
    || [ ! -d "$cache/node_modules/@dxfeed/dxlink-feed" ]; then
  rm -rf "$cache/node_modules"
  cp "$here/package.json" "$here/package-lock.json" "$cache/" || fail "cannot copy the package files"
  echo "installing the conformance packages from npm into $cache"
  if ! (cd "$cache" && npm ci --no-audit --no-fund --loglevel=error); then
    rm -f "$cache/package-lock.json"
    fail "npm ci failed: the npm registry must be reachable for the conformance test"
  fi
fi
cp "$here"/*.mjs "$cache/" || fail "cannot copy the scripts"

"$sim" --port 0 --tick-rate 2 --chain-rate 0 >"$cache/sim.out" 2>"$cache/sim.err" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null' EXIT

base=""
for _ in $(seq 1 300); do
  base=$(sed -n 's/^READY \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$cache/sim.out")
  [ -n "$base" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$cache/sim.err" >&2; fail "kestrive-sim exited before it was ready"; }
  sleep 0.1
done
[ -n "$base" ] || fail "kestrive-sim printed no READY line within 30 s"
echo "kestrive-sim ready at $base"

status=0
for script in dxlink tastytrade; do
  if (cd "$cache" && timeout 90 node "$script.mjs" "$base"); then
    echo "PASS: $script"
  else
    echo "FAIL: $script" >&2
    status=1
  fi
done
exit $status
