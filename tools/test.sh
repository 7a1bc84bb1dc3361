#!/bin/sh
# test.sh [ctest options]: installs what is missing, builds the three trees
# and runs every test: natively (under the sanitizers), then under Wine for
# the 32-bit and then the 64-bit DLL. The 64-bit run also uses what the two
# before it left (the fixed sequence's file, the 32-bit writer programs).
# Example: tools/test.sh -LE slow   leaves out the minute-long lock test.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh" native win32 win64
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$root/build/native" --output-on-failure -j "$jobs" "$@"
ctest --test-dir "$root/build/win32" --output-on-failure -j "$jobs" "$@"
ctest --test-dir "$root/build/win64" --output-on-failure -j "$jobs" "$@"
