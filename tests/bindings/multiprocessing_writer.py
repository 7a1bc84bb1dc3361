"""A program of the Python tests whose multiprocessing children each log
RECORDS records through a gathering tarnwheel.Handler and return, as a
program with a pool of workers does:

    TARNWHEEL_TEST_LOG=PATH TARNWHEEL_TEST_HANDLER=parent|child \\
        multiprocessing_writer.py fork|forkserver|spawn

The settings come from the environment, since forkserver's server imports
this file with arguments of its own. With "parent" the handler is set up at
the top of the program, where programs set up logging: fork's children
inherit the parent's, forkserver's server makes one before it forks them,
and spawn's children make their own as they import this file again. With
"child" each child sets one up itself.
"""

import logging
import multiprocessing
import os
import sys

import tarnwheel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from records import record  # noqa: E402

CHILDREN, RECORDS = 4, 10
HEADER = "multiprocessing writers\n"


def set_up_logging():
    # A capacity far above what a child logs: only the end of the child
    # can write its records.
    handler = tarnwheel.Handler(os.environ["TARNWHEEL_TEST_LOG"], 16, header=HEADER, capacity=64)
    handler.setFormatter(logging.Formatter("%(message)s"))
    logging.getLogger().addHandler(handler)
    logging.getLogger().setLevel(logging.INFO)


if os.environ.get("TARNWHEEL_TEST_HANDLER") == "parent":
    set_up_logging()


def child(writer):
    if os.environ["TARNWHEEL_TEST_HANDLER"] == "child":
        set_up_logging()
    for number in range(RECORDS):
        logging.info(record(writer, 0, number))


if __name__ == "__main__":
    multiprocessing.set_start_method(sys.argv[1])
    children = [multiprocessing.Process(target=child, args=(writer,)) for writer in range(CHILDREN)]
    for started in children:
        started.start()
    for started in children:
        started.join()
    sys.exit(max(started.exitcode for started in children))
