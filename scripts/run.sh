#!/usr/bin/env bash
# Starts Kestrive from an optimised build tree.
set -euo pipefail
dir=$1
if [ -x "$dir/bin/kestrive" ]; then
  exec "$dir/bin/kestrive"
fi
echo "Kestrive's desktop window is not built yet: the domain core, state and simulator"
echo "are in place; the sign-in window and dashboard come next. Run 'make test' to"
echo "exercise what exists."
