#!/usr/bin/env bash
# Starts Kestrive from an optimised build tree.
set -euo pipefail
dir=$1
if [ -x "$dir/bin/kestrive" ]; then
  exec "$dir/bin/kestrive"
fi
echo "Kestrive's desktop window is not built yet: the domain core, state, broker client,"
echo "streaming layer, UI foundation and the broker simulator are in place; the scan"
echo "pipeline, sign-in window and dashboard come next."
echo "Start the simulated broker with: $dir/bin/kestrive-sim --port 0   (see README.md)"
echo "Run 'make test' to exercise what exists."
