#!/bin/sh
# fuzz.sh SECONDS [TARGET]...: builds the native tree and runs each libFuzzer
# target for SECONDS, side by side, one process each, from its seeds in
# tests/fuzz/ and its corpus in build/native/fuzz/TARGET/corpus (kept from
# run to run, never in the tree). The targets: log (the writer's call over
# any old contents), dump (tarnwheel-read's dump and summary of any bytes),
# follow (a follower beside writers that change the log between its looks
# and in the middle of its reads, killed and started again), state (the
# state file of --follow --state); all four unless named. Each one's output
# goes to build/native/fuzz/TARGET/log, and what it finds beside it
# (crash-*, timeout-*, oom-*, leak-*); at the end, one line a target: its
# executions, and what it found. The exit status is 1 when any found
# anything. Example: tools/fuzz.sh 600    (ten minutes of each)
#
# fuzz.sh --run TREE SECONDS TARGET: one target of a tree already built,
# without building (CTest's fuzz.reader, ctest -C fuzz -L fuzz.reader).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$1" = --run ]; then
    tree=$2
    shift 2
else
    tree=$root/build/native
    build=yes
fi
seconds=$1
case "$seconds" in
'' | *[!0-9]*) echo "usage: fuzz.sh SECONDS [log|dump|follow|state]..." >&2; exit 2 ;;
esac
shift
targets=${*:-log dump follow state}
for target in $targets; do
    case "$target" in
    log | dump | follow | state) ;;
    *) echo "fuzz.sh: unknown target $target" >&2; exit 2 ;;
    esac
done
[ -z "$build" ] || "$root/tools/build.sh" native >/dev/null

for target in $targets; do
    case "$target" in
    log) program=LogFuzz seeds=$root/tests/fuzz/seeds length=4096 ;;
    dump) program=DumpFuzz seeds=$root/tests/fuzz/seeds-dump length=65536 ;;
    follow) program=FollowFuzz seeds=$root/tests/fuzz/seeds-follow length=4096 ;;
    state) program=StateFuzz seeds=$root/tests/fuzz/seeds-state length=65536 ;;
    esac
    dir=$tree/fuzz/$target
    mkdir -p "$dir/corpus"
    rm -f "$dir/log"
    # Standard error closed (-close_fd_mask=2): the reader's notes would
    # only slow it; libFuzzer and the sanitizers write to the log all the same.
    "$tree/tests/$program" -max_total_time="$seconds" -max_len="$length" -timeout=25 -rss_limit_mb=2560 \
        -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "$seeds" >"$dir/log" 2>&1 &
done
failed=0
wait || failed=1

for target in $targets; do
    dir=$tree/fuzz/$target
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
    found=$(cd "$dir" && ls crash-* timeout-* oom-* leak-* slow-unit-* 2>/dev/null | tr '\n' ' ')
    if [ -n "$found" ] || [ -z "$runs" ]; then
        failed=1
        echo "fuzz $target: ${runs:-no} executions in $seconds s; found: ${found:-see $dir/log}"
    else
        echo "fuzz $target: $runs executions in $seconds s; nothing found"
    fi
done
exit $failed
