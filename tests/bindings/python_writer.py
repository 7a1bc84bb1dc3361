"""A writer process of the Python tests: THREADS threads log COUNT records
each through one tarnwheel.Handler of CAPACITY, once a line arrives on
standard input. It leaves the last gathered records to logging.shutdown.

    python_writer.py PATH THREADS COUNT CAPACITY WRITER
"""

import logging
import os
import sys
import threading

import tarnwheel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from records import record  # noqa: E402

HEADER = "python writers\n"


def main(path, threads, count, capacity, writer):
    handler = tarnwheel.Handler(path, 16, header=HEADER, capacity=int(capacity))
    handler.setFormatter(logging.Formatter("%(message)s"))
    logger = logging.getLogger("writer")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    sys.stdin.readline()

    def log(thread):
        for number in range(int(count)):
            logger.info(record(int(writer), thread, number))

    workers = [threading.Thread(target=log, args=(thread,)) for thread in range(int(threads))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


if __name__ == "__main__":
    main(*sys.argv[1:])
