"""The cases the spdlog sink and the .NET listener share, over their writer
programs' commands mode (conftest.Commands). A test module that imports
these provides the fixture `start`: start(path) runs its program on PATH.

The commands, each answered with "ok":
    open CAPACITY MAX_MB HEADER    a sink or listener (HEADER: a word, logged
                                   with a line end; - for none)
    log NUMBER SIZE LEVEL          records.record(0, 0, NUMBER, SIZE) at LEVEL:
                                   info, warning, error or critical
    flush_level LEVEL | interval MS | flush | close | exit
"""

import json
import os

import pytest

from records import check_wrapped, logged_numbers, parse_records, read_log, wait_for

HEADER = b"app\n"


def logged(path):
    return logged_numbers(path, HEADER)


@pytest.mark.parametrize("sizes, max_mb", [
    # Lines of many lengths, no wrap.
    ([20 + (number * 37) % 400 for number in range(500)], 4),
    # A record that does not fit beside the one gathered before it, and one
    # larger than the whole limit: each goes alone, as without gathering.
    ([100, 2 * 1024 * 1024, 100, 600 * 1024, 600 * 1024, 100], 1),
])
def test_gathered_records_make_the_same_log_as_one_call_each(tmp_path, start, sizes, max_mb):
    dumps = []
    for capacity in (1, 64):
        path = tmp_path / f"capacity-{capacity}.log"
        program = start(path)
        program(f"open {capacity} {max_mb} app")
        for number, size in enumerate(sizes):
            assert program(f"log {number} {size} info") == []
        program("close")
        dumps.append(read_log(path))
    assert dumps[0] == dumps[1]


def test_a_wrap_never_splits_a_block(log_path, start):
    # 1 MiB holds 16 blocks of 64 records of 1000 bytes; the 17th goes to the
    # front whole, where one call per record would have filled the end first.
    program = start(log_path)
    program("open 64 1 app")
    for number in range(2000):
        program(f"log {number} 1000 info")
    program("close")
    assert os.path.getsize(log_path) <= 1024 * 1024
    assert json.loads(read_log(log_path, "--json"))["stale_markers"], "the log did not wrap"
    text = read_log(log_path)
    current = text.rindex(HEADER)
    check_wrapped(text[:current] + text[current + len(HEADER):], 1999)
    assert parse_records(text[current + len(HEADER):])[0][2] % 64 == 0, \
        "the cycle does not start with a block's first record"


# Each case: commands, and after some of them the records the log must hold.
FLUSH_RULES = {
    "capacity": ["open 3 16 app", ("log 0 100 info", []), ("log 1 100 info", []),
                 ("log 2 100 info", [0, 1, 2])],
    "level": ["open 10 16 app", "flush_level warning", ("log 0 100 info", []),
              ("log 1 100 warning", [0, 1])],
    "flush and close": ["open 10 16 app", ("log 0 100 info", []), ("flush", [0]),
                        ("log 1 100 info", [0]), ("close", [0, 1])],
    # Left to the process's exit, as a program that never closes does.
    "exit": ["open 10 16 app", ("log 0 100 info", []), ("exit", [0])],
}


@pytest.mark.parametrize("rule", FLUSH_RULES)
def test_flush_rules(log_path, start, rule):
    program = start(log_path)
    for step in FLUSH_RULES[rule]:
        command, expected = step if isinstance(step, tuple) else (step, None)
        program(command)
        if command == "exit":
            program.process.wait()
        if expected is not None:
            assert logged(log_path) == expected, f"after {command!r}"


def test_flush_interval(log_path, start):
    program = start(log_path)
    program("open 10 16 app")
    program("interval 50")
    program("log 0 100 info")
    wait_for(lambda: logged(log_path) == [0], "the flush after the interval")


def test_errors_are_reported_with_the_code_its_name_and_the_records_lost(tmp_path, start):
    program = start(tmp_path)
    program("open 3 1 app")
    assert program("log 0 100 info") == []
    program("log 1 100 info")
    said = program("log 2 100 info")
    assert len(said) == 1 and "LogDataToDisk failed with error 5 ERROR_ACCESS_DENIED" in said[0]
    assert "the 3 records of the block were not logged" in said[0]

    unbuffered = start(tmp_path)
    unbuffered("open 1 1 app")
    said = unbuffered("log 0 100 info")
    assert len(said) == 1 and said[0].endswith("error 5 ERROR_ACCESS_DENIED")


def test_settings_the_call_cannot_take_are_refused(log_path, start):
    program = start(log_path)
    for settings in ("1 0 app", "0 1 app"):
        said = program(f"open {settings}")
        assert len(said) == 1 and said[0].startswith("refused "), said
    assert not log_path.exists()
