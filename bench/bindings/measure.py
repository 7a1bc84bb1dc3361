"""The bindings' benchmark: records per second for records of 100 bytes, by
one process and by eight on one file, for

  - Python logging: logging.FileHandler to a plain file (no lock, no bound),
    tarnwheel.Handler one call per record, and gathering 64 records a block;
  - spdlog: basic_file_sink_mt to a plain file, tarnwheel::sink_mt one call
    per record, gathering 64, and gathering 256, and spdlog's asynchronous
    logger over the sink gathering 64, whose queue holds every record of a
    process: how fast the program's calls return, and how fast the records
    reach the log.

    measure.py PYTHON SPDLOG_BENCH WORK OUTDIR [ROUNDS]

PYTHON has the tarnwheel package installed; SPDLOG_BENCH is SpdlogBench.
Each measurement starts its processes, lets them go at once when all are
ready, and takes the records they logged over the time from the first one's
start to the last one's end: the last block flushed included, or for the
calls returned, the last call's return. The rounds
interleave all measurements; the figures are the medians, written to
OUTDIR/bindings.csv, with the ratios the targets are set in, measured in
this one run, in OUTDIR/bindings-ratios.csv and on standard output.
"""

import csv
import os
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PROCESSES = (1, 8)

# binding, variant, kind, capacity
MEASUREMENTS = [
    ("python", "FileHandler", "file", 1),
    ("python", "Handler, one call a record", "tarnwheel", 1),
    ("python", "Handler, capacity 64", "tarnwheel", 64),
    ("spdlog", "basic_file_sink_mt", "file", 1),
    ("spdlog", "sink_mt, one call a record", "tarnwheel", 1),
    ("spdlog", "sink_mt, capacity 64", "tarnwheel", 64),
    # No target: what a larger block gives where the call's cost still shows.
    ("spdlog", "sink_mt, capacity 256", "tarnwheel", 256),
    # No target: for programs whose threads must not wait on the file's lock.
    ("spdlog", "async logger, capacity 64", "async", 64),
]
# Measurements whose calls' return is a figure of its own, under this name.
CALLS_RETURNED = {"async logger, capacity 64": "async logger, calls returned"}
RECORDS = {"python": 10000, "spdlog": 20000}

# The ratios the targets are set in: (binding, numerator, denominator, the
# targets for 1 process and for 8). basic_file_sink_mt takes no lock, so that
# eight of its processes write side by side (their lines cut into each
# other): no target is set against it for 8.
RATIOS = [
    ("python", "Handler, capacity 64", "FileHandler", (0.8, 0.8)),
    ("python", "Handler, capacity 64", "Handler, one call a record", (3.0, 3.0)),
    ("spdlog", "sink_mt, capacity 64", "sink_mt, one call a record", (10.0, 10.0)),
    ("spdlog", "sink_mt, capacity 64", "basic_file_sink_mt", (0.5, None)),
    ("spdlog", "sink_mt, capacity 256", "basic_file_sink_mt", (None, None)),
    ("spdlog", "async logger, calls returned", "sink_mt, capacity 64", (None, None)),
    ("spdlog", "async logger, capacity 64", "sink_mt, capacity 64", (None, None)),
]


def measure(command, processes, count, work):
    """Records per second until the last record was written, and until the
    last call returned (the same but for the asynchronous logger)."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    path = os.path.join(work, "bench.log")
    started = [subprocess.Popen(command + [path, str(count)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True) for _ in range(processes)]
    for process in started:
        if process.stdout.readline() != "ready\n":
            sys.exit(f"measure: {command} did not get ready")
    for process in started:
        process.stdin.write("go\n")
        process.stdin.flush()
    times = []
    for process in started:
        # start and written, or start, returned and written
        times.append([int(part) for part in process.stdout.readline().split()])
        process.stdin.close()
        if process.wait() != 0:
            sys.exit(f"measure: {command} failed")
    start = min(each[0] for each in times)
    return tuple(processes * count / ((max(each[column] for each in times) - start) / 1e9)
                 for column in (-1, 1))


def main(python, spdlog_bench, work, outdir, rounds="5"):
    commands = {"python": [python, os.path.join(HERE, "python_bench.py")], "spdlog": [spdlog_bench]}
    rates = {}
    for _ in range(int(rounds)):
        for processes in PROCESSES:
            for binding, variant, kind, capacity in MEASUREMENTS:
                written, returned = measure(commands[binding] + [kind, str(capacity)], processes,
                                            RECORDS[binding], os.path.join(work, "data"))
                rates.setdefault((binding, variant, processes), []).append(written)
                if variant in CALLS_RETURNED:
                    rates.setdefault((binding, CALLS_RETURNED[variant], processes), []).append(returned)
    shutil.rmtree(os.path.join(work, "data"), ignore_errors=True)
    median = {key: statistics.median(values) for key, values in rates.items()}
    rows = []
    for binding, variant, _, _ in MEASUREMENTS:
        rows += [(binding, name) for name in (variant, CALLS_RETURNED.get(variant)) if name]

    with open(os.path.join(outdir, "bindings.csv"), "w", newline="") as file:
        out = csv.writer(file)
        out.writerow(["binding", "variant"] + [f"records_per_second_{p}" for p in PROCESSES])
        for binding, variant in rows:
            out.writerow([binding, variant] + [round(median[(binding, variant, p)]) for p in PROCESSES])
    print(f"Records of 100 bytes per second, medians of {rounds} rounds:")
    print(f"{'':56} {'1 process':>12} {'8 processes':>12}")
    for binding, variant in rows:
        print(f"{binding + ' ' + variant:56} " + " ".join(
            f"{median[(binding, variant, processes)]:12,.0f}" for processes in PROCESSES))

    with open(os.path.join(outdir, "bindings-ratios.csv"), "w", newline="") as file:
        out = csv.writer(file)
        # An empty target: none set.
        out.writerow(["ratio", "1 process", "target", "8 processes", "target"])
        print("\nRatios (each with its target in brackets):")
        for binding, numerator, denominator, targets in RATIOS:
            figures = [median[(binding, numerator, p)] / median[(binding, denominator, p)] for p in PROCESSES]
            name = f"{binding}: {numerator} / {denominator}"
            out.writerow([name] + [part for figure, target in zip(figures, targets)
                                   for part in (f"{figure:.2f}", target)])
            print(f"{name:92} " + " ".join(
                f"{figure:6.2f} " + (f"[{target:4}]" if target else " " * 6)
                for figure, target in zip(figures, targets)))


if __name__ == "__main__":
    main(*sys.argv[1:])
