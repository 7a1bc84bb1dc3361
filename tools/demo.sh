#!/bin/sh
# demo.sh: installs what is missing, builds Tarnwheel.dll and the example
# caller, lets the caller log five blocks of 300 KiB at a limit of 1 MiB under
# Wine (the fourth wraps to the front), and shows the file it left: a dump of
# its parts, and what tarnwheel-read makes of it.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh" win32
build="$root/build/win32"
export WINEPREFIX="$build/wineprefix"
"$root/tools/wine-prefix" start
trap '"$root/tools/wine-prefix" stop' EXIT

log="$build/demo/demo.log"
rm -rf "$build/demo"   # the DLL makes the directory again
"$root/tools/wine-run" "$build/bin/LogDemo.exe" "Z:$(echo "$log" | tr / '\\\\')"
echo
echo "$log: $(stat -c %s "$log") bytes"
echo "control record, header, start of the current cycle's first block (W: bytes 3 to 6, little-endian):"
od -A d -t x1z -N 64 "$log"
w=$(od -A n -t u4 -j 3 -N 4 "$log" | tr -d ' ')
echo "live end marker at W = $w:"
od -A d -t x1z -j "$w" -N 37 "$log"
echo "older data after it, the previous cycle:"
od -A d -t x1z -j $((w + 37)) -N 32 "$log"
echo
echo "what tarnwheel-read makes of it:"
"$root/tools/wine-run" "$build/bin/tarnwheel-read.exe" --info "Z:$(echo "$log" | tr / '\\\\')"
