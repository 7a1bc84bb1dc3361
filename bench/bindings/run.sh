#!/bin/sh
# run.sh [OUTDIR]: builds the native tree without sanitizers (with the spdlog
# benchmark), installs the Python package into a virtual environment of its
# own, and measures the bindings against Python's logging.FileHandler and
# spdlog's basic_file_sink_mt (measure.py); the figures go to
# OUTDIR/bindings.csv and bindings-ratios.csv (default build/bench) and,
# where gnuplot is present, OUTDIR/bindings.png.
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/bench}
tree="$root/build/native-release"
"$root/tools/build.sh" native-release >/dev/null
venv="$tree/bench-venv"
/usr/bin/python3 -m venv --clear "$venv"
"$venv/bin/pip" install --disable-pip-version-check -q "$root/bindings/python"
mkdir -p "$out"
LD_LIBRARY_PATH="$tree/lib" "$venv/bin/python" "$root/bench/bindings/measure.py" "$venv/bin/python" \
    "$tree/bench/bindings/SpdlogBench" "$out/bindings-work" "$out"
rm -rf "$out/bindings-work"
if command -v gnuplot >/dev/null 2>&1; then
    gnuplot -e "dir='$out'" "$root/bench/bindings/plot.gp" && echo "plot: $out/bindings.png"
fi
