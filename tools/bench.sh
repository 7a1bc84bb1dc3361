#!/bin/sh
# bench.sh [percall|contention|all|native|reader] [VARIANT]: installs what is
# missing, builds the Windows tree and runs bench/TarnwheelBench.exe under
# Wine (about two minutes), then, for a whole run or "native",
# libtarnwheel.so's per-call figures against its own floor
# (bench/native/run.sh), and for a whole run or "reader", tarnwheel-read
# against cat (bench/reader/run.sh). Prints the tables and leaves the same
# figures in build/bench/: bench.txt, percall.csv, own.csv, contention.csv,
# native.txt, reader.txt, reader.csv, and bench.png and reader.png where
# gnuplot is present (without it, the plots are left out). Naming a VARIANT
# (floor, append, fopen) measures the contention part with it instead of the
# DLL, to see what bounds the DLL's figures: tools/bench.sh contention floor.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
out="$root/build/bench"
native() {
    echo
    echo "libtarnwheel.so, natively, against the same POSIX calls issued directly:"
    mkdir -p "$out/native-data"
    "$root/bench/native/run.sh" "$out/native-data" | tee "$out/native.txt"
    rm -rf "$out/native-data"
}
reader() {
    echo
    echo "tarnwheel-read against cat, natively and under Wine:"
    "$root/bench/reader/run.sh" "$out" | tee "$out/reader.txt"
    rm -rf "$out/reader-data"
}
if [ "$1" = native ] || [ "$1" = reader ]; then
    "$1"
    exit 0
fi
"$root/tools/setup.sh" plot || echo "bench: gnuplot could not be installed; there will be no plot"
"$root/tools/build.sh" win32
build="$root/build/win32"
# A whole run starts afresh; a partial one leaves the other figures alone
# and keeps its text under its own name.
text="$out/bench.txt"
if [ $# -eq 0 ]; then rm -rf "$out"; else text="$out/bench-$(echo "$*" | tr ' ' -).txt"; fi
rm -rf "$out/data"
mkdir -p "$out/data"
export WINEPREFIX="$build/wineprefix"
"$root/tools/wine-prefix" start
trap '"$root/tools/wine-prefix" stop' EXIT

# printf, not echo: dash's echo would take "\b" in "\build" for a backspace.
windows() { printf 'Z:%s\n' "$(printf '%s' "$1" | tr / '\\\\')"; }
{ status=0
  "$root/tools/wine-run" "$build/bin/TarnwheelBench.exe" "$(windows "$out/data")" "$(windows "$out")" "$@" ||
      status=$?
  echo $status >"$out/status"; } | tee "$text"
rm -rf "$out/data"
[ "$(cat "$out/status")" = 0 ] || { echo "bench: the benchmark failed" >&2; exit 1; }
rm -f "$out/status"

if ! command -v gnuplot >/dev/null 2>&1; then
    echo "bench: no gnuplot, no plot"
elif [ -f "$out/percall.csv" ] && [ -f "$out/contention.csv" ]; then
    gnuplot -e "dir='$out'" "$root/bench/plot.gp" && echo "plot: $out/bench.png"
fi

if [ $# -eq 0 ]; then
    native
    reader
fi
