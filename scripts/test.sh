#!/usr/bin/env bash
# Runs the CTest suite of a build tree inside a private D-Bus session with an
# unlocked Secret Service, so the credential-store tests use a real keyring.
set -euo pipefail
dir=$1; shift
cd "$dir"
run_ctest="ctest -j2 --output-on-failure --no-tests=error $*"
if command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null; then
  export XDG_RUNTIME_DIR="$PWD/test-runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  exec dbus-run-session -- sh -c "echo -n kestrive-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; $run_ctest"
fi
exec $run_ctest
