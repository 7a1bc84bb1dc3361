#!/bin/sh
# bench.sh [percall|contention|all|win64|native|reader|bindings] [VARIANT]: installs
# what is missing, builds the Windows tree and runs bench/TarnwheelBench.exe
# under Wine (about two minutes), then, for a whole run or "win64", the
# 64-bit DLL's per-call figures against its own floor (the same benchmark
# built 64-bit), for a whole run or "native", libtarnwheel.so's per-call
# figures against its own floor (bench/native/run.sh), and for a whole run
# or "reader", tarnwheel-read against cat (bench/reader/run.sh), and for a
# whole run or "bindings", the Python handler and the spdlog sink against
# logging.FileHandler and basic_file_sink_mt (bench/bindings/run.sh). Prints the
# tables and leaves the same figures in build/bench/: bench.txt,
# percall.csv, own.csv, contention.csv, win64.txt with win64/percall.csv and
# win64/own.csv, native.txt, reader.txt, reader.csv, bindings.txt,
# bindings.csv, bindings-ratios.csv, and bench.png, reader.png and
# bindings.png where gnuplot is present (without it, the plots are left out).
# Naming a VARIANT (floor, append, fopen) measures the contention part with
# it instead of the DLL, to see what bounds the DLL's figures:
# tools/bench.sh contention floor.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
out="$root/build/bench"
# teed TEXT COMMAND...: runs COMMAND with its output also in TEXT, and fails
# when it fails (a pipe's status would be tee's alone).
teed() {
    text=$1
    shift
    { status=0; "$@" || status=$?; echo $status >"$out/status"; } | tee "$text"
    status=$(cat "$out/status")
    rm -f "$out/status"
    [ "$status" = 0 ] || { echo "bench: $1 failed" >&2; exit 1; }
}
native() {
    echo
    echo "libtarnwheel.so, natively, against the same POSIX calls issued directly:"
    mkdir -p "$out/native-data"
    teed "$out/native.txt" "$root/bench/native/run.sh" "$out/native-data"
    rm -rf "$out/native-data"
}
# printf, not echo: dash's echo would take "\b" in "\build" for a backspace.
windows() { printf 'Z:%s\n' "$(printf '%s' "$1" | tr / '\\\\')"; }
# bench TREE TEXT CSV_DIR [ARGUMENTS]: TarnwheelBench.exe of build/TREE in
# that tree's prefix, its output also in TEXT, its figures in CSV_DIR.
bench() {
    build="$root/build/$1" text=$2 csv=$3
    shift 3
    rm -rf "$out/data"
    mkdir -p "$out/data" "$csv"
    export WINEPREFIX="$build/wineprefix"
    "$root/tools/wine-prefix" start
    trap '"$root/tools/wine-prefix" stop' EXIT
    { status=0
      "$root/tools/wine-run" "$build/bin/TarnwheelBench.exe" "$(windows "$out/data")" "$(windows "$csv")" "$@" ||
          status=$?
      echo $status >"$out/status"; } | tee "$text"
    "$root/tools/wine-prefix" stop
    trap - EXIT
    rm -rf "$out/data"
    [ "$(cat "$out/status")" = 0 ] || { echo "bench: the benchmark failed" >&2; exit 1; }
    rm -f "$out/status"
}
win64() {
    "$root/tools/build.sh" win64
    rm -rf "$out/win64"
    echo
    echo "The 64-bit Tarnwheel.dll against its own floor, from a 64-bit program:"
    bench win64 "$out/win64.txt" "$out/win64" percall
}
reader() {
    echo
    echo "tarnwheel-read against cat, natively and under Wine:"
    mkdir -p "$out"
    teed "$out/reader.txt" "$root/bench/reader/run.sh" "$out"
    rm -rf "$out/reader-data"
}
bindings() {
    echo
    echo "The bindings against Python's logging.FileHandler and spdlog's basic_file_sink_mt:"
    mkdir -p "$out"
    teed "$out/bindings.txt" "$root/bench/bindings/run.sh" "$out"
}
case "$1" in
native|win64|reader|bindings) "$1"; exit 0 ;;
esac
"$root/tools/setup.sh" plot || echo "bench: gnuplot could not be installed; there will be no plot"
"$root/tools/build.sh" win32
# A whole run starts afresh; a partial one leaves the other figures alone
# and keeps its text under its own name.
text="$out/bench.txt"
if [ $# -eq 0 ]; then rm -rf "$out"; else text="$out/bench-$(echo "$*" | tr ' ' -).txt"; fi
bench win32 "$text" "$out" "$@"

if ! command -v gnuplot >/dev/null 2>&1; then
    echo "bench: no gnuplot, no plot"
elif [ -f "$out/percall.csv" ] && [ -f "$out/contention.csv" ]; then
    gnuplot -e "dir='$out'" "$root/bench/plot.gp" && echo "plot: $out/bench.png"
fi

if [ $# -eq 0 ]; then
    win64
    native
    reader
    bindings
fi
