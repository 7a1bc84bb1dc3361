"""The spdlog sink (tarnwheel/spdlog_sink.h) in programs built against
Debian's libspdlog-dev and this tree's libtarnwheel.so (SpdlogWriter.cpp)."""

import json
import os
import subprocess

import pytest

from conftest import run_writers
from records import check_all_logged, check_wrapped, parse_records, read_log, wait_for

WRITER = os.environ.get("TARNWHEEL_SPDLOG_WRITER", "")
HEADER = b"app\n"
INFO, WARN, ERR, CRITICAL = 2, 3, 4, 5


class Commands:
    """SpdlogWriter's commands mode: each call sends one command and returns
    what the program said before its "ok"."""

    def __init__(self, path):
        self.process = subprocess.Popen([WRITER, "commands", str(path)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def __call__(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        said = []
        while True:
            line = self.process.stdout.readline()
            assert line, f"SpdlogWriter ended during {command!r}"
            if line == "ok\n":
                return said
            said.append(line.rstrip("\n"))

    def close(self):
        self.process.stdin.close()
        assert self.process.wait() == 0


@pytest.fixture
def commands(log_path):
    started = []

    def start(path=log_path):
        started.append(Commands(path))
        return started[-1]
    yield start
    for program in started:
        program.close()


def logged(path):
    if not os.path.exists(path):
        return []
    text = read_log(path)
    assert text.startswith(HEADER)
    return [number for _, _, number in parse_records(text[len(HEADER):])]


@pytest.mark.parametrize("capacity", [1, 64])
def test_processes_and_threads_each_record_whole_once_in_order(log_path, capacity):
    writers, threads, count = 8, 4, 300
    run_writers([WRITER, "writers", str(log_path), str(threads), str(count), str(capacity)], writers)
    text = read_log(log_path)
    assert text.startswith(b"spdlog writers\n")
    check_all_logged(text[len(b"spdlog writers\n"):], writers, threads, count)


@pytest.mark.parametrize("sizes, max_mb", [
    ([20 + (number * 37) % 400 for number in range(500)], 4),
    ([100, 2 * 1024 * 1024, 100, 600 * 1024, 600 * 1024, 100], 1),
])
def test_gathered_records_make_the_same_log_as_one_call_each(tmp_path, commands, sizes, max_mb):
    dumps = []
    for capacity in (1, 64):
        path = tmp_path / f"capacity-{capacity}.log"
        program = commands(path)
        program(f"sink {capacity} {max_mb} app")
        for number, size in enumerate(sizes):
            assert program(f"log {number} {size} {INFO}") == []
        program("drop")
        dumps.append(read_log(path))
    assert dumps[0] == dumps[1]


def test_a_wrap_never_splits_a_block(log_path, commands):
    program = commands()
    program("sink 64 1 app")
    for number in range(2000):
        program(f"log {number} 1000 {INFO}")
    program("drop")
    assert os.path.getsize(log_path) <= 1024 * 1024
    assert json.loads(read_log(log_path, "--json"))["stale_markers"], "the log did not wrap"
    text = read_log(log_path)
    current = text.rindex(HEADER)
    check_wrapped(text[:current] + text[current + len(HEADER):], 1999)
    assert parse_records(text[current + len(HEADER):])[0][2] % 64 == 0


def test_flush_rules(tmp_path, commands):
    capacity = commands(tmp_path / "capacity.log")
    capacity("sink 3 16 app")
    capacity(f"log 0 100 {CRITICAL}")
    capacity(f"log 1 100 {INFO}")
    assert logged(tmp_path / "capacity.log") == []
    capacity(f"log 2 100 {INFO}")
    assert logged(tmp_path / "capacity.log") == [0, 1, 2]

    level = commands(tmp_path / "level.log")
    level("sink 10 16 app")
    level(f"flush_on {WARN}")
    level(f"log 0 100 {INFO}")
    assert logged(tmp_path / "level.log") == []
    level(f"log 1 100 {WARN}")
    assert logged(tmp_path / "level.log") == [0, 1]

    explicit = commands(tmp_path / "flush.log")
    explicit("sink 10 16 app")
    explicit(f"log 0 100 {INFO}")
    explicit("flush")
    assert logged(tmp_path / "flush.log") == [0]
    explicit(f"log 1 100 {INFO}")
    explicit("drop")
    assert logged(tmp_path / "flush.log") == [0, 1]

    interval = commands(tmp_path / "interval.log")
    interval("sink 10 16 app")
    interval("flush_every 1")
    interval(f"log 0 100 {INFO}")
    wait_for(lambda: logged(tmp_path / "interval.log") == [0], "spdlog::flush_every's flush")

    # Left in the registry at exit: spdlog tears it down, the sink logs the rest.
    at_exit = commands(tmp_path / "exit.log")
    at_exit("sink 10 16 app")
    at_exit(f"log 0 100 {INFO}")
    at_exit("exit")
    at_exit.process.wait()
    assert logged(tmp_path / "exit.log") == [0]


def test_errors_reach_the_loggers_error_handler(tmp_path, commands):
    program = commands(tmp_path)
    program("sink 3 1 app")
    assert program(f"log 0 100 {INFO}") == []
    program(f"log 1 100 {INFO}")
    said = program(f"log 2 100 {INFO}")
    assert len(said) == 1 and "LogDataToDisk failed with error 5 ERROR_ACCESS_DENIED" in said[0]
    assert "the 3 records of the block were not logged" in said[0]

    unbuffered = commands(tmp_path)
    unbuffered("sink 1 1 app")
    said = unbuffered(f"log 0 100 {INFO}")
    assert len(said) == 1 and said[0].endswith("error 5 ERROR_ACCESS_DENIED")


def test_settings_the_call_cannot_take_are_refused(log_path, commands):
    program = commands()
    for settings in ("1 0 app", "0 1 app"):
        said = program(f"sink {settings}")
        assert len(said) == 1 and said[0].startswith("refused tarnwheel: ")
    assert not log_path.exists()

