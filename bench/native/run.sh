#!/bin/sh
# run.sh [DIRECTORY]: builds the native tree without sanitizers, and the
# library of a base commit the same way (TARNWHEEL_BENCH_BASE, by default
# fe00b8a, the library of 14 system calls a call), and prints the per-call
# medians of libtarnwheel.so against the base's and its own floor, the
# contention table and the stopped holder's; the log files go to DIRECTORY
# (default: $TMPDIR or /tmp).
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
base=${TARNWHEEL_BENCH_BASE:-fe00b8a}
"$root/tools/build.sh" native-release >/dev/null
# The base's sources as the commit has them, built once per commit.
commit=$(git -C "$root" rev-parse --verify "$base^{commit}")
tree="$root/build/bench-base"
if [ "$(cat "$tree/commit" 2>/dev/null)" != "$commit" ]; then
    rm -rf "$tree"
    mkdir -p "$tree/src"
    git -C "$root" archive "$commit" | tar -x -C "$tree/src"
    cmake -S "$tree/src" -B "$tree/build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    cmake --build "$tree/build" --target tarnwheel -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
    echo "$commit" >"$tree/commit"
fi
exec "$root/build/native-release/bench/native/NativeBench" "${1:-${TMPDIR:-/tmp}}" \
    "$(ls "$tree"/build/lib/libtarnwheel.so.*.*.*)"
