#!/usr/bin/env bash
# Installs every Debian package Kestrive builds, tests or runs with (`--fuzz`: and
# the fuzzing compiler). Idempotent:
# does nothing (and needs no network) when all of them are already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-websockets-dev qt6-httpserver-dev qt6-tools-dev-tools
  qtkeychain-qt6-dev libqcustomplot-dev libqt6sql6-sqlite
  libcurl4-openssl-dev rapidjson-dev nlohmann-json3-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev libxkbcommon-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools
  at-spi2-core python3-pyatspi xdotool imagemagick
  fonts-dejavu-core tzdata clang-format clang-tidy
  help2man lintian desktop-file-utils appstream man-db
)
# `--fuzz`: also what `make fuzz` needs (clang with libFuzzer and the sanitizer runtimes).
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=(clang libclang-rt-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The simulator's conformance tests run the vendors' JavaScript clients; a
# machine whose Node.js already bundles npm must not get Debian's npm on top.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
