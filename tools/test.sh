#!/bin/sh
# test.sh [ctest options]: installs what is missing, builds the four trees
# and runs every test: natively (clang, under the sanitizers), natively again
# against the library as the default build makes it (the system's compiler,
# Release, as shipped), then under Wine for the 32-bit and then the 64-bit
# DLL. The Wine runs also use what runs before them left (the native run's
# file of the fixed sequence; for the 64-bit one the 32-bit writer programs).
# Example: tools/test.sh -LE slow   leaves out the minute-long lock test.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh" native default win32 win64
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$root/build/native" --output-on-failure -j "$jobs" "$@"
ctest --test-dir "$root/build/default" --output-on-failure -j "$jobs" "$@"
ctest --test-dir "$root/build/win32" --output-on-failure -j "$jobs" "$@"
ctest --test-dir "$root/build/win64" --output-on-failure -j "$jobs" "$@"
