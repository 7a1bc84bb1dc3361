"""The Python package, installed by pip into a virtual environment, against
the real library found by its SONAME."""

import json
import logging
import os
import subprocess
import sys

import pytest

import tarnwheel
from conftest import WINDOWS_PATHS, run_writers
from records import (check_all_logged, check_wrapped, logged_numbers, parse_records, read_log, record,
                     wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = b"app log\n"


def make_handler(path, max_mb=16, **options):
    handler = tarnwheel.Handler(path, max_mb, header=HEADER, **options)
    handler.setFormatter(logging.Formatter("%(message)s"))
    return handler


def emit(handler, number, level=logging.INFO, size=100):
    handler.handle(logging.makeLogRecord({"msg": record(0, 0, number, size), "levelno": level,
                                          "levelname": logging.getLevelName(level)}))


def logged(path):
    return logged_numbers(path, HEADER)


@pytest.mark.parametrize("capacity", [1, 64])
def test_processes_and_threads_each_record_whole_once_in_order(log_path, capacity):
    writers, threads, count = 8, 4, 300
    run_writers([sys.executable, os.path.join(HERE, "python_writer.py"), str(log_path),
                 str(threads), str(count), str(capacity)], writers)
    text = read_log(log_path)
    assert text.startswith(b"python writers\n")
    check_all_logged(text[len(b"python writers\n"):], writers, threads, count)


@pytest.mark.parametrize("sizes, max_mb", [
    # Lines of many lengths, no wrap.
    ([20 + (number * 37) % 400 for number in range(500)], 4),
    # A record that does not fit beside the one gathered before it, and one
    # larger than the whole limit: each goes alone, as without gathering.
    ([100, 2 * 1024 * 1024, 100, 600 * 1024, 600 * 1024, 100], 1),
])
def test_gathered_records_make_the_same_log_as_one_call_each(tmp_path, sizes, max_mb):
    dumps = []
    for capacity in (1, 64):
        path = tmp_path / f"capacity-{capacity}.log"
        handler = make_handler(path, max_mb, capacity=capacity)
        for number, size in enumerate(sizes):
            emit(handler, number, size=size)
        handler.close()
        dumps.append(read_log(path))
    assert dumps[0] == dumps[1]


def test_a_wrap_never_splits_a_block(log_path):
    # 1 MiB holds 16 blocks of 64 records of 1000 bytes; the 17th goes to the
    # front whole, where one call per record would have filled the end first.
    handler = make_handler(log_path, 1, capacity=64)
    for number in range(2000):
        emit(handler, number, size=1000)
    handler.close()
    assert os.path.getsize(log_path) <= 1024 * 1024
    assert json.loads(read_log(log_path, "--json"))["stale_markers"], "the log did not wrap"
    text = read_log(log_path)
    current = text.rindex(HEADER)
    check_wrapped(text[:current] + text[current + len(HEADER):], 1999)
    first_of_cycle = parse_records(text[current + len(HEADER):])[0][2]
    assert first_of_cycle % 64 == 0, "the cycle does not start with a block's first record"


def test_flush_rules(tmp_path):
    path = tmp_path / "capacity.log"
    handler = make_handler(path, capacity=3, flush_interval=3600)
    emit(handler, 0)
    emit(handler, 1)
    assert logged(path) == []
    emit(handler, 2)
    assert logged(path) == [0, 1, 2]
    handler.close()

    path = tmp_path / "level.log"
    handler = make_handler(path, capacity=10, flush_level=logging.WARNING)
    emit(handler, 0)
    emit(handler, 1, logging.DEBUG)
    assert logged(path) == []
    emit(handler, 2, logging.WARNING)
    assert logged(path) == [0, 1, 2]
    handler.close()

    path = tmp_path / "flush.log"
    handler = make_handler(path, capacity=10, flush_level=None)
    emit(handler, 0, logging.CRITICAL)
    assert logged(path) == []
    handler.flush()
    assert logged(path) == [0]
    emit(handler, 1)
    handler.close()
    assert logged(path) == [0, 1]
    # After the close nothing would flush a record gathered: each goes at once.
    emit(handler, 2)
    assert logged(path) == [0, 1, 2]

    path = tmp_path / "interval.log"
    handler = make_handler(path, capacity=10, flush_interval=0.05)
    emit(handler, 0)
    wait_for(lambda: logged(path) == [0], "the flush after flush_interval")
    emit(handler, 1)
    wait_for(lambda: logged(path) == [0, 1], "the second flush after flush_interval")
    handler.close()


def test_interpreter_exit_flushes_and_a_forked_child_logs_only_its_own(log_path):
    # The child inherits the parent's gathered records; only the parent may
    # log them. Both leave the rest to logging.shutdown at exit.
    program = f"""
import logging, os, sys
sys.path.insert(0, {HERE!r})
import test_python
handler = test_python.make_handler({str(log_path)!r}, capacity=100)
logging.getLogger().addHandler(handler)
test_python.emit(handler, 0)
test_python.emit(handler, 1)
child = os.fork()
if child == 0:
    test_python.emit(handler, 2)
    sys.exit(0)
os.waitpid(child, 0)
test_python.emit(handler, 3)
"""
    subprocess.run([sys.executable, "-c", program], check=True)
    assert sorted(logged(log_path)) == [0, 1, 2, 3]


@pytest.mark.parametrize("handler", ["parent", "child"])
@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_multiprocessing_children_log_what_they_gathered_as_they_return(log_path, method, handler):
    # fork's and forkserver's children end through os._exit, where neither
    # atexit nor logging.shutdown runs.
    import multiprocessing_writer
    subprocess.run([sys.executable, os.path.join(HERE, "multiprocessing_writer.py"), method], check=True,
                   env=dict(os.environ, TARNWHEEL_TEST_LOG=str(log_path), TARNWHEEL_TEST_HANDLER=handler))
    text = read_log(log_path)
    header = multiprocessing_writer.HEADER.encode()
    assert text.startswith(header)
    check_all_logged(text[len(header):], multiprocessing_writer.CHILDREN, 1, multiprocessing_writer.RECORDS)


@pytest.mark.parametrize("case, code, name", [
    ("directory", 5, "ERROR_ACCESS_DENIED"),
    ("below a file", 3, "ERROR_PATH_NOT_FOUND"),
    ("fifo", 222, "ERROR_BAD_FILE_TYPE"),
    ("empty block", 87, "ERROR_INVALID_PARAMETER"),
    ("limit 0", 87, "ERROR_INVALID_PARAMETER"),
    ("path too long", 87, "ERROR_INVALID_PARAMETER"),
])
def test_log_raises_the_calls_error_by_code_and_name(tmp_path, case, code, name):
    (tmp_path / "file").write_bytes(b"")
    os.mkfifo(tmp_path / "fifo")
    path, data, max_mb = tmp_path / "app.log", "hello\n", 1
    if case == "directory":
        path = tmp_path
    elif case == "below a file":
        path = tmp_path / "file" / "app.log"
    elif case == "fifo":
        path = tmp_path / "fifo"
    elif case == "empty block":
        data = b""
    elif case == "limit 0":
        max_mb = 0
    else:
        path = tmp_path / ("x" * 400)
    with pytest.raises(tarnwheel.TarnwheelError) as raised:
        tarnwheel.log(path, data, max_mb=max_mb)
    assert (raised.value.code, raised.value.name) == (code, name)
    assert f"error {code} {name}" in str(raised.value)


def test_log_writes_text_and_bytes(log_path):
    tarnwheel.log(log_path, "h\u00e9llo\n", header="app log\n", max_mb=1)
    tarnwheel.log(log_path, b"\x00\xff\n", header=b"ignored\n", max_mb=1)
    tarnwheel.log(log_path, bytearray(b"array\n"), max_mb=1)
    tarnwheel.log(log_path, memoryview(b"-view\n")[1:], max_mb=1)
    assert read_log(log_path) == "app log\nh\u00e9llo\n".encode() + b"\x00\xff\narray\nview\n"


# bytes(5) would be five NUL bytes, bytes([104, 105]) b"hi": neither is text
# or bytes that a program meant to log.
@pytest.mark.parametrize("value", [5, 2.5, True, [104, 105], {"a": 1}, object()])
def test_data_or_header_that_is_neither_bytes_nor_text_raises_type_error(log_path, value):
    with pytest.raises(TypeError, match=f"not {type(value).__name__}"):
        tarnwheel.log(log_path, value)
    with pytest.raises(TypeError, match=f"not {type(value).__name__}"):
        tarnwheel.log(log_path, "a\n", header=value)
    with pytest.raises(TypeError, match=f"not {type(value).__name__}"):
        tarnwheel.Handler(log_path, 1, header=value)
    assert not log_path.exists()


def test_paths_go_to_the_module_as_the_platform_writes_them():
    # Tested here for the Windows rule; elsewhere the path goes as written.
    for written, handed in WINDOWS_PATHS:
        assert tarnwheel._library.windows_path(written.encode()) == handed.encode(), written
    # Byte by byte, in the ANSI code page: no byte of a double-byte
    # character is ever 0x2F (here a Shift-JIS one whose second byte is 0x5C).
    assert tarnwheel._library.windows_path(b"\x95\x5c/app.log") == b"\x95\x5c\\app.log"
    assert tarnwheel._library.encode_path("logs/app.log") == b"logs/app.log"


def test_arguments_the_call_cannot_take_are_refused(log_path):
    with pytest.raises(ValueError):
        tarnwheel.log(str(log_path) + "\0x", "a")
    with pytest.raises(ValueError):
        tarnwheel.log(log_path, "a", header="a\0b")
    with pytest.raises(ValueError):
        tarnwheel.log(log_path, "a", max_mb=2 ** 32)
    with pytest.raises(TypeError):
        tarnwheel.Handler(log_path, 1.5)
    with pytest.raises(ValueError):
        tarnwheel.Handler(log_path, 0)
    assert not log_path.exists()


def test_handler_errors_go_to_handle_error(tmp_path, capsys):
    failures = []

    class Recording(tarnwheel.Handler):
        def handleError(self, record):
            failures.append((record.getMessage(), sys.exc_info()[1]))

    handler = Recording(tmp_path, 1, capacity=3)
    for text in ("a", "b", "c"):
        handler.handle(logging.makeLogRecord({"msg": text, "levelno": logging.INFO}))
    handler.close()
    assert [(message, error.code, error.records) for message, error in failures] == [("a", 5, 3)]
    assert "the 3 records of the block were not logged" in str(failures[0][1])

    # logging's own handleError: a report on standard error, and the program goes on.
    handler = tarnwheel.Handler(tmp_path, 1)
    handler.handle(logging.makeLogRecord({"msg": "lost", "levelno": logging.INFO}))
    assert "ERROR_ACCESS_DENIED" in capsys.readouterr().err


def test_the_library_named_by_the_environment_is_the_one_loaded(tmp_path):
    # Found by its SONAME along LD_LIBRARY_PATH elsewhere; here only by name.
    named = os.path.join(os.environ["LD_LIBRARY_PATH"].split(":")[0], tarnwheel.LIBRARY_NAME)
    env = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
    env["TARNWHEEL_LIBRARY"] = named
    program = ("import tarnwheel; tarnwheel.log('app.log', 'a\\n', max_mb=1); "
               f"assert {os.path.realpath(named)!r} in open('/proc/self/maps').read()")
    subprocess.run([sys.executable, "-c", program], env=env, cwd=tmp_path, check=True)
    assert read_log(tmp_path / "app.log") == b"a\n"


# Each case: what TARNWHEEL_LIBRARY names (None: not set, and the loader
# finds nothing), and what the message must and must not say.
MISSING_LIBRARY = {
    "named, not there": ("nowhere/libtarnwheel.so.5",
                         ["{named}, named by TARNWHEEL_LIBRARY, could not be loaded",
                          "No such file or directory"], ["set TARNWHEEL_LIBRARY"]),
    "named, not a library": ("text.so", ["{named}, named by TARNWHEEL_LIBRARY, could not be loaded",
                                         "invalid ELF header"], ["set TARNWHEEL_LIBRARY"]),
    "not found": (None, ["no libtarnwheel.so.5 (64-bit) could be loaded", "set TARNWHEEL_LIBRARY"],
                  ["(64-bit )"]),
}


@pytest.mark.parametrize("case", MISSING_LIBRARY)
def test_a_library_that_cannot_be_loaded_is_named_with_the_cause(tmp_path, case):
    named, said, unsaid = MISSING_LIBRARY[case]
    (tmp_path / "text.so").write_text("not a library\n" * 10)
    env = {key: value for key, value in os.environ.items()
           if key not in ("LD_LIBRARY_PATH", "TARNWHEEL_LIBRARY")}
    if named:
        named = str(tmp_path / named)
        env["TARNWHEEL_LIBRARY"] = named
    result = subprocess.run([sys.executable, "-c", "import tarnwheel; tarnwheel.log('x.log', 'a')"],
                            env=env, stderr=subprocess.PIPE, cwd=tmp_path)
    error = result.stderr.decode()
    if not named and result.returncode == 0:
        pytest.skip("a libtarnwheel.so.5 is installed on this system")
    assert result.returncode != 0 and "LibraryNotFoundError" in error, error
    for text in said:
        assert text.format(named=named) in error, error
    for text in unsaid:
        assert text not in error, error
    assert not (tmp_path / "x.log").exists()
