#!/bin/sh
# run.sh [OUTDIR] [SIZE_MIB...]: builds the native reader without sanitizers
# and the Windows one, makes logs of 256 and 2048 MiB with libtarnwheel.so
# (kept in OUTDIR/reader-data for the next run), and times tarnwheel-read
# against cat on them; the figures go to OUTDIR/reader.csv (default
# build/bench) and, where gnuplot is present, OUTDIR/reader.png. Then what a
# follower beside a writer at full speed costs the writer
# (bench/native/FollowCost.cpp).
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/bench}
[ $# -gt 0 ] && shift
"$root/tools/build.sh" native-release win32 >/dev/null
mkdir -p "$out/reader-data"
export WINEPREFIX="$root/build/win32/wineprefix"
"$root/tools/wine-prefix" start
trap '"$root/tools/wine-prefix" stop' EXIT
python3 "$root/bench/reader/measure.py" "$root/build/native-release/lib/libtarnwheel.so" \
    "$root/build/native-release/reader/tarnwheel-read" "$root/build/win32/bin/tarnwheel-read.exe" \
    "$root/tools/wine-run" "$out/reader-data" "$out" "$@"
if command -v gnuplot >/dev/null 2>&1; then
    gnuplot -e "dir='$out'" "$root/bench/reader/plot.gp" && echo "plot: $out/reader.png"
fi
echo
echo "A writer at full speed, alone and with a follower beside it (natively, medians of interleaved rounds):"
"$root/build/native-release/bench/native/FollowCost" "$root/build/native-release/reader/tarnwheel-read" \
    "$out/reader-data"
