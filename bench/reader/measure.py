#!/usr/bin/env python3
"""measure.py LIBRARY NATIVE_READER WINDOWS_READER WINE_RUN DATA_DIR OUT_DIR [SIZE_MIB...]

tarnwheel-read against cat on logs that libtarnwheel.so made, as a user
would meet them: for each size (default 256 and 2048 MiB) a log of log lines
written in blocks of 1 MiB at that limit, with one wrap, read from the page
cache to /dev/null. Both builds: the native reader and the Windows one under
Wine. Rounds interleave the commands; each figure is the median, and the
ratio is to cat of the same file in the same run. Peak memory is the
largest peak resident set of the process (and what it started), sampled
while it runs. Writes OUT_DIR/reader.csv and prints a table.
"""

import ctypes
import os
import statistics
import subprocess
import sys
import threading
import time

ROUNDS = 5
MIB = 1 << 20


def log_block(seed):
    lines = []
    size = 0
    n = 0
    while size < MIB:
        line = "2024-05-06 07:%02d:%02d.%03d INFO worker-%d request %d done in %d ms, %d bytes\r\n" % (
            (seed + n) % 60, n % 60, n % 1000, n % 8, seed * 100000 + n, n % 97, (n * 7919) % 65536)
        lines.append(line)
        size += len(line)
        n += 1
    return "".join(lines).encode()[:MIB]


def make_log(library, path, size_mib):
    if os.path.exists(path) and os.path.getsize(path) > size_mib * MIB * 0.9:
        return
    if os.path.exists(path):
        os.remove(path)
    log = ctypes.CDLL(library).LogDataToDisk
    log.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_uint32,
                    ctypes.POINTER(ctypes.c_uint32)]
    log.restype = ctypes.c_int
    blocks = [log_block(seed) for seed in range(16)]
    error = ctypes.c_uint32()
    # A fifth more than a cycle holds: one wrap, the older data beyond W.
    for n in range(size_mib + size_mib // 5):
        block = blocks[n % len(blocks)]
        if not log(path.encode(), block, len(block), b"bench log\r\n", size_mib, ctypes.byref(error)):
            sys.exit("measure: LogDataToDisk failed with %d" % error.value)


def peak_of_tree(root):
    """The largest VmHWM among `root` and its descendants, in bytes."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    peak, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open("/proc/%d/status" % pid) as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]) * 1024)
        except OSError:
            pass
    return peak


def run(command):
    """Seconds and peak memory of one run, its output to /dev/null."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        process = subprocess.Popen(command, stdout=null)
        peak = [0]

        def sample():
            while process.poll() is None:
                peak[0] = max(peak[0], peak_of_tree(process.pid))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        code = process.wait()
        seconds = time.perf_counter() - start
        sampler.join()
    if code != 0:
        sys.exit("measure: %s failed with %d" % (" ".join(command), code))
    return seconds, peak[0]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def main():
    library, native, windows, wine_run, data, out = sys.argv[1:7]
    sizes = [int(size) for size in sys.argv[7:]] or [256, 2048]
    rows = []
    for size in sizes:
        path = os.path.join(data, "log-%d.log" % size)
        make_log(library, path, size)
        commands = {
            ("-", "cat"): ["cat", path],
            ("native", "dump"): [native, path],
            ("native", "info"): [native, "--info", path],
            ("native", "json"): [native, "--json", path],
            ("win32", "start"): [wine_run, windows, "--help"],
            ("win32", "dump"): [wine_run, windows, windows_path(path)],
            ("win32", "info"): [wine_run, windows, "--info", windows_path(path)],
            ("win32", "json"): [wine_run, windows, "--json", windows_path(path)],
        }
        for command in commands.values():   # the page cache warm, Wine started once
            run(command)
        times = {key: [] for key in commands}
        peaks = {key: 0 for key in commands}
        for _ in range(ROUNDS):
            for key, command in commands.items():
                seconds, peak = run(command)
                times[key].append(seconds)
                peaks[key] = max(peaks[key], peak)
        cat = statistics.median(times[("-", "cat")])
        start = statistics.median(times[("win32", "start")])
        for (build, what), samples in times.items():
            median = statistics.median(samples)
            # Under Wine, less the start of a Windows program (--help).
            work = median - start if build == "win32" and what != "start" else median
            rows.append((size, build, what, median, median / cat, work / cat, peaks[(build, what)] / MIB))

    with open(os.path.join(out, "reader.csv"), "w") as csv:
        csv.write("size_mib,build,what,median_s,ratio_to_cat,ratio_to_cat_less_start,peak_mib\n")
        for row in rows:
            csv.write("%d,%s,%s,%.4f,%.2f,%.2f,%.1f\n" % row)
    print("%9s %7s %6s %10s %9s %16s %9s" % ("log", "build", "what", "median s", "/ cat", "/ cat less start",
                                            "peak MiB"))
    for row in rows:
        print("%5d MiB %7s %6s %10.3f %9.2f %16.2f %9.1f" % row)


main()
