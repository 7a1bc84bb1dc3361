#!/bin/sh
# run.sh [DIRECTORY]: builds the native tree without sanitizers and prints
# the per-call medians of libtarnwheel.so against its floor; the log files
# go to DIRECTORY (default: $TMPDIR or /tmp).
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/tools/build.sh" native-release >/dev/null
exec "$root/build/native-release/bench/native/NativeBench" "$@"
