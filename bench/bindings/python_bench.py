"""One process of the bindings' benchmark (bench/bindings/measure.py):

    python_bench.py KIND CAPACITY PATH COUNT

makes a logger over logging.FileHandler (KIND file) or tarnwheel.Handler of
CAPACITY (KIND tarnwheel), says "ready", waits for a line on standard input,
logs COUNT records of 100 bytes, closes the handler, and prints the
monotonic clock's nanoseconds at the start and at the end."""

import logging
import sys
import time

import tarnwheel


def main(kind, capacity, path, count):
    if kind == "file":
        handler = logging.FileHandler(path)
    else:
        handler = tarnwheel.Handler(path, 64, header="bench\n", capacity=int(capacity))
    # "2024-05-06 07:08:09,123 INFO " is 29 bytes, the line end 1.
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s"))
    logger = logging.getLogger("bench")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    message = "x" * (100 - 29 - 1)

    print("ready", flush=True)
    sys.stdin.readline()
    start = time.monotonic_ns()
    for _ in range(int(count)):
        logger.info(message)
    handler.close()
    end = time.monotonic_ns()
    print(start, end, flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
