"""The records the bindings' writer programs log, and the checks of a log
read back with tarnwheel-read.

Every record is one line, by default of 100 bytes with its line end, named
after the writer process, its thread and its number, and filled with a
letter of its own, so that a record cut, mixed with another or repeated is
seen:

    w03 t01 000042 kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk
"""

import os
import re
import subprocess

RECORD_BYTES = 100
RECORD = re.compile(rb"^w(\d\d) t(\d\d) (\d{6}) ([a-z]+)$")


def record(writer, thread, number, size=RECORD_BYTES):
    """The text of a record, without its line end ("\\n")."""
    head = f"w{writer:02d} t{thread:02d} {number:06d} "
    fill = chr(ord("a") + (writer * 7 + thread * 3 + number) % 26)
    return head + fill * (size - 1 - len(head))


def read_log(path, *options):
    reader = os.environ["TARNWHEEL_READER"]
    return subprocess.run([reader, *options, str(path)], check=True,
                          stdout=subprocess.PIPE).stdout


def parse_records(text):
    """The (writer, thread, number) of every line of TEXT, which must be
    whole records; a line that is not one fails the test."""
    lines = text.split(b"\n")
    assert lines[-1] == b"", f"the log does not end with a whole line: {lines[-1][:120]!r}"
    found = []
    for line in lines[:-1]:
        match = RECORD.match(line)
        assert match, f"not a whole record: {line[:120]!r}"
        key = tuple(int(part) for part in match.groups()[:3])
        assert line.decode() == record(*key, size=len(line) + 1), f"a record garbled: {line[:120]!r}"
        found.append(key)
    return found


def check_all_logged(text, writers, threads, count):
    """TEXT holds every record of WRITERS x THREADS x COUNT exactly once,
    each thread's in the order it logged them."""
    found = parse_records(text)
    assert len(found) == len(set(found)), "a record was logged twice"
    order = {}
    for writer, thread, number in found:
        last = order.get((writer, thread), -1)
        assert number == last + 1, \
            f"writer {writer} thread {thread}: record {number} follows {last}"
        order[(writer, thread)] = number
    expected = {(w, t): count - 1 for w in range(writers) for t in range(threads)}
    assert order == expected, "records are missing"




def check_wrapped(text, last):
    """TEXT, the dump of a log that one writer thread went round, holds whole
    records up to number LAST, each once and in order with none missing
    between. Only its first line may be a fragment: the oldest data, whose
    start the newest cycle covered."""
    first = text[:text.index(b"\n")]
    match = RECORD.match(first)
    if not match or first.decode() != record(*(int(p) for p in match.groups()[:3]), size=len(first) + 1):
        text = text[len(first) + 1:]
    numbers = [number for _, _, number in parse_records(text)]
    assert numbers == list(range(last - len(numbers) + 1, last + 1)), \
        f"records lost or repeated at a wrap: {numbers[:3]} ... {numbers[-3:]}"
    return numbers


def wait_for(condition, what, seconds=60):
    """Waits until CONDITION() holds; the bound only keeps a broken program
    from hanging the test."""
    import time
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"{what} did not happen within {seconds} s"
        time.sleep(0.01)


# What a .NET TraceEvent puts before its message: "source Warning: 0 : ".
EVENT_PREFIX = re.compile(rb"^\S+ \w+: \d+ : ", re.MULTILINE)


def logged_numbers(path, header):
    """The numbers of the records the log at PATH holds after HEADER; none
    while there is no file."""
    if not os.path.exists(path):
        return []
    text = read_log(path)
    assert text.startswith(header)
    return [number for _, _, number in parse_records(EVENT_PREFIX.sub(b"", text[len(header):]))]
