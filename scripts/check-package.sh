#!/usr/bin/env bash
# Proves the Debian package on this machine (CI runs it as root after the
# tests): builds it, checks it with lintian (accepted tags: packaging/lintian-overrides),
# validates the desktop entry and the AppStream metadata, installs it with apt,
# runs the installed programs (a scan against the installed simulator included)
# and removes it again. Fails on the first thing that does not hold.
#   scripts/check-package.sh [release-dir]        (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

step() { printf '\n== %s\n' "$*"; }
show() {
  printf '$ %s\n' "$*"
  "$@"
}

if dpkg-query -W -f='${Status}' kestrive 2>/dev/null | grep -q "install ok installed"; then
  echo "check-package.sh: kestrive is installed already; remove it first (apt-get remove kestrive)" >&2
  exit 1
fi

step "make package"
# tee -a: reopening stderr without -a would truncate a log file it is redirected into.
deb=$(make --no-print-directory package RELEASE_DIR="$dir" | tee -a /dev/stderr | tail -n1)
deb=$(realpath "$deb")

step "the package"
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends Installed-Size
dpkg-deb --contents "$deb"

step "lintian"
show lintian --fail-on error,warning --display-info "$deb"

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrive-package.XXXXXX")
sim_pid=""
installed=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$installed" ]; then
    step "remove"
    $SUDO apt-get remove -y -qq kestrive >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step "desktop entry and AppStream metadata"
dpkg-deb -x "$deb" "$work/root"
show desktop-file-validate "$work"/root/usr/share/applications/*.desktop
show appstreamcli validate --no-net --strict "$work"/root/usr/share/metainfo/*.metainfo.xml

step "install"
installed=1
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
show dpkg-query -W kestrive

step "the installed programs"
cd "$work"
show kestrive --version
show kestrive-scan --help
# Slim container images tell dpkg to leave manuals out; the package still holds them.
if grep -qs 'path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  echo "(this machine's dpkg leaves out /usr/share/man: the manuals in the package instead)"
  dpkg-deb --contents "$deb" | grep -E 'usr/share/man/man1/kestrive(-scan|-sim)?\.1\.gz$'
else
  show man -w kestrive kestrive-scan kestrive-sim
fi
if command -v systemd-analyze >/dev/null 2>&1; then
  show systemd-analyze verify --man=no /usr/lib/systemd/user/kestrive-scan.service /usr/lib/systemd/user/kestrive-scan.timer
fi

step "a scan against the installed simulator"
mkdir -p "$work/home"
kestrive-sim --port 0 --tick-rate 0 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
url=""
for _ in $(seq 1 200); do
  url=$(sed -n 's/^READY //p' "$work/sim.out" | head -n1)
  [ -n "$url" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$url" ]; then
  echo "check-package.sh: the installed kestrive-sim did not start:" >&2
  cat "$work/sim.err" >&2
  exit 1
fi
printf '{\n  "api_base_url": "%s"\n}\n' "$url" >"$work/settings.json"
printf '$ kestrive-scan --settings settings.json --grant-stdin --ticker SPY --ticker AAPL --ticker QQQ\n'
printf 'sim-client-secret\nsim-refresh-token\n' |
  HOME="$work/home" kestrive-scan --settings "$work/settings.json" --grant-stdin \
    --ticker SPY --ticker AAPL --ticker QQQ
show env HOME="$work/home" kestrive-scan history SPY
echo
echo "check-package.sh: the package is sound"
