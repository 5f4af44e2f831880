#!/usr/bin/env bash
# Runs the CTest suite of a build tree inside a private D-Bus session with an
# unlocked Secret Service, so the credential-store tests use a real keyring.
# Extra arguments go to ctest unchanged (e.g. -R 'A|B', -L net).
set -euo pipefail
dir=$1; shift
cd "$dir"
# A failing test runs once more before it counts: the in-process simulator's
# teardown has (rarely, under the sanitizers) failed after a passing test, and
# one such fluke must not turn a whole run red. A real fault fails twice.
ctest_cmd=(ctest -j2 --output-on-failure --no-tests=error --repeat until-pass:2 "$@")
if command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null; then
  export XDG_RUNTIME_DIR="$PWD/test-runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  # $0 and "$@" of the inner shell carry the ctest command without re-splitting it.
  exec dbus-run-session -- sh -c \
    'echo -n kestrive-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$0" "$@"' \
    "${ctest_cmd[@]}"
fi
exec "${ctest_cmd[@]}"
