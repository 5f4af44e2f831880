#!/bin/bash
# The demo: Kestrive signed in to the bundled broker simulator (kestrive-sim),
# on a throwaway state directory, with the simulator's grant filled in.
# The simulator stops when Kestrive exits, Ctrl-C included.
#   scripts/run.sh [build-dir]        (default build/release; make run)
#   kestrive-demo BIN-DIR             (the installed copy, which `kestrive --demo` runs)
set -euo pipefail
dir=${1:-build/release}
bin="$dir/bin"
if [ ! -x "$bin/kestrive" ] && [ -x "$dir/kestrive" ]; then bin="$dir"; fi
me=$(basename "$0")
for b in kestrive kestrive-sim; do
  if [ ! -x "$bin/$b" ]; then
    echo "$me: $bin/$b is missing; build first (make release)" >&2
    exit 1
  fi
done

state=$(mktemp -d "${TMPDIR:-/tmp}/kestrive-demo.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A fresh grant per run: the simulator accepts exactly this one.
secret="demo-$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')"
refresh="demo-$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')"

: >"$state/sim.out"
"$bin/kestrive-sim" --port 0 --tick-rate 2 --client-secret "$secret" --refresh-token "$refresh" \
  >"$state/sim.out" 2>"$state/sim.err" &
sim_pid=$!

url=""
for _ in $(seq 1 200); do
  url=$(sed -n 's/^READY //p' "$state/sim.out" | head -n1 || true)
  [ -n "$url" ] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ -z "$url" ]; then
  echo "$me: kestrive-sim did not start:" >&2
  cat "$state/sim.err" >&2
  exit 1
fi

# Kestrive keeps its state under $HOME/.config/morrowfen; the demo gets its own
# HOME, so the user's settings, positions and caches stay untouched. The X
# authority file is looked up under HOME unless named, so name it first.
if [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
  export XAUTHORITY="$HOME/.Xauthority"
fi
home="$state/home"
mkdir -p "$home/.config/morrowfen"
printf '{\n  "api_base_url": "%s"\n}\n' "$url" >"$home/.config/morrowfen/settings.json"

echo "Kestrive demo: simulated broker at $url (ticking prices, the shipped watchlist)."
echo "The sign-in window is filled in with the simulator's grant: press Sign in."
set +e
HOME="$home" KESTRIVE_CLIENT_SECRET="$secret" KESTRIVE_REFRESH_TOKEN="$refresh" \
  "$bin/kestrive" --simulator
code=$?
set -e
exit "$code"
