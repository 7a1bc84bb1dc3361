"""The spdlog sink (tarnwheel/spdlog_sink.h) in programs built against
Debian's libspdlog-dev and this tree's libtarnwheel.so (SpdlogWriter.cpp)."""

import os

import pytest

from conftest import Commands, run_writers
from records import check_all_logged, read_log
from shared_cases import *  # noqa: F401,F403 - the cases the .NET listener shares

WRITER = os.environ.get("TARNWHEEL_SPDLOG_WRITER", "")


@pytest.fixture
def start():
    started = []

    def run(path):
        started.append(Commands([WRITER, "commands", str(path)]))
        return started[-1]
    yield run
    for program in started:
        program.close()


@pytest.mark.parametrize("capacity", [1, 64])
def test_processes_and_threads_each_record_whole_once_in_order(log_path, capacity):
    writers, threads, count = 8, 4, 300
    run_writers([WRITER, "writers", str(log_path), str(threads), str(count), str(capacity)], writers)
    text = read_log(log_path)
    assert text.startswith(b"spdlog writers\n")
    check_all_logged(text[len(b"spdlog writers\n"):], writers, threads, count)
