#!/bin/sh
# Installs what the build and the tests need on Debian 12, where missing:
# CMake, the host compilers (clang with its sanitizer and libFuzzer
# runtimes for the native tree), the mingw-w64 i686 and x86-64 compilers,
# Wine with its 32-bit and 64-bit parts, LLVM's dlltool and lld for the
# import libraries and the MSVC-style caller, the GoogleTest sources and the
# header-only nlohmann-json for the tests, Python for the call-trace and
# package tests, pkg-config for the installed library, dpkg-dev and file
# for the .deb packages' dependencies, lintian to check them, Mono and Free
# Pascal for the README's callers, for the bindings Debian's python3-venv
# and python3-pytest, libspdlog-dev, and Mono's runtime with
# System.Configuration (a trace listener in app.config), and syslog-ng with
# openssl for the central store's test (ship), debootstrap for the test
# that builds the packages in a fresh Debian 12 root (package.fresh), and
# strace, which counts the Linux call's system calls in a test. Run as root
# (or with sudo available).
set -e
packages="cmake make g++ clang libclang-rt-14-dev llvm lld
          g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
          wine wine32:i386 wine64 googletest util-linux nlohmann-json3-dev python3
          pkgconf dpkg-dev file lintian mono-mcs fpc
          python3-venv python3-pytest libspdlog-dev mono-runtime libmono-system-configuration4.0-cil
          syslog-ng-core openssl debootstrap strace"
# "setup.sh plot": only gnuplot, which the benchmark uses for its plot.
if [ "$1" = plot ]; then packages="gnuplot-nox"; fi
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "setup: installing$missing"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
case " $(dpkg --print-foreign-architectures | tr '\n' ' ') " in
*" i386 "*) ;;
*) $sudo dpkg --add-architecture i386 ;;
esac
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing >/dev/null
