#!/bin/sh
# test.sh [ctest options]: installs what is missing, builds both trees and
# runs every test: natively (under the sanitizers), then under Wine.
# Example: tools/test.sh -LE slow   leaves out the minute-long lock test.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh" native win32
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$root/build/native" --output-on-failure -j "$jobs" "$@"
ctest --test-dir "$root/build/win32" --output-on-failure -j "$jobs" "$@"
