#!/bin/sh
# build.sh [native|default|native-release|win32|win64]...: configures and builds the given trees under build/.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
for tree in "$@"; do
    case "$tree" in
    # The test tree: clang natively, for libFuzzer beside the sanitizers.
    native) cmake -S "$root" -B "$root/build/native" -DCMAKE_BUILD_TYPE=Debug \
                -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTARNWHEEL_SANITIZE=ON -DTARNWHEEL_TESTS=ON >/dev/null ;;
    # The product as the README's commands and the packages build it (the
    # system's default compiler, Release, no sanitizers), with the tests:
    # the library that ships is a library that is tested. The native tree
    # checks the packages already, and the Wine trees compare with its file
    # of the fixed sequence, not this one's.
    default) cmake -S "$root" -B "$root/build/default" -DTARNWHEEL_TESTS=ON -DTARNWHEEL_PACKAGE_TESTS=OFF \
                -DTARNWHEEL_SEQUENCE_DIR="$root/build/default/sequence" >/dev/null ;;
    # The clang tree without sanitizers, optimised: for the benchmark.
    native-release) cmake -S "$root" -B "$root/build/native-release" -DCMAKE_BUILD_TYPE=Release \
                -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTARNWHEEL_SANITIZE=OFF -DTARNWHEEL_TESTS=ON >/dev/null ;;
    win32) cmake -S "$root" -B "$root/build/win32" -DCMAKE_BUILD_TYPE=Release \
               -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake" -DTARNWHEEL_TESTS=ON >/dev/null ;;
    win64) cmake -S "$root" -B "$root/build/win64" -DCMAKE_BUILD_TYPE=Release \
               -DCMAKE_TOOLCHAIN_FILE="$root/cmake/x86_64-w64-mingw32.cmake" -DTARNWHEEL_TESTS=ON >/dev/null ;;
    *) echo "build.sh: unknown tree $tree" >&2; exit 2 ;;
    esac
    cmake --build "$root/build/$tree" -j "$jobs"
done
