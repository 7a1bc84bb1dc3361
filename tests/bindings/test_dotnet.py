"""Tarnwheel.Net.dll run by Mono, with its dllmap to this tree's plain
libtarnwheel.so.5 (ListenerWriter.cs)."""

import os
import shutil
import subprocess

import pytest

from conftest import WINDOWS_PATHS, Commands, run_writers
from records import check_all_logged, read_log, record
from shared_cases import *  # noqa: F401,F403 - the cases the spdlog sink shares

MONO = os.environ.get("TARNWHEEL_MONO", "mono")
WRITER = os.environ.get("TARNWHEEL_LISTENER_WRITER", "")


@pytest.fixture
def start():
    started = []

    def run(path):
        started.append(Commands([MONO, WRITER, "commands", str(path)]))
        return started[-1]
    yield run
    for program in started:
        program.close()


# From ListenerWriter.exe.config (capacity 64), or made in code (capacity 1).
@pytest.mark.parametrize("listener", ["config", "code"])
def test_processes_and_threads_each_record_whole_once_in_order(tmp_path, listener):
    writers, threads, count = 8, 4, 300
    run_writers([MONO, WRITER, "writers", listener, str(threads), str(count)], writers, cwd=tmp_path)
    text = read_log(tmp_path / "logs" / "app.log")
    assert text.startswith(b"dotnet writers\n")
    check_all_logged(text[len(b"dotnet writers\n"):], writers, threads, count)


def test_write_throws_the_calls_error_by_code_and_name(tmp_path, start):
    program = start(tmp_path)
    said = program("write 0 100")
    assert len(said) == 1 and said[0].startswith("error 5 ERROR_ACCESS_DENIED ")
    assert said[0].endswith("LogDataToDisk failed with error 5 ERROR_ACCESS_DENIED")

    program = start(tmp_path / "app.log")
    assert program("write 0 100") == []
    assert read_log(tmp_path / "app.log") == b"app\n" + record(0, 0, 0).encode() + b"\n"


def test_paths_go_to_the_module_as_the_platform_writes_them(log_path, start):
    # The Windows rule, called here through reflection; on Linux the path
    # goes as written.
    program = start(log_path)
    for written, handed in WINDOWS_PATHS:
        assert program(f"windows_path {written}") == [f"path {handed}"], written


# Each case: the map file beside the assembly (None: none), and what the
# message must say.
MISSING_LIBRARY = {
    "mapped to a library that is not there":
        ('<configuration><dllmap dll="Tarnwheel" target="/nowhere/libtarnwheel.so.5" /></configuration>',
         ["libtarnwheel.so.5", "LD_LIBRARY_PATH"]),
    "no map file": (None, ["Tarnwheel.Net.dll.config is not beside Tarnwheel.Net.dll", "libtarnwheel.so.5"]),
}


@pytest.mark.parametrize("case", MISSING_LIBRARY)
def test_a_library_that_cannot_be_loaded_is_named_with_the_cause(tmp_path, case):
    config, said = MISSING_LIBRARY[case]
    for name in ("ListenerWriter.exe", "Tarnwheel.Net.dll"):
        shutil.copy(os.path.join(os.path.dirname(WRITER), name), tmp_path)
    if config:
        (tmp_path / "Tarnwheel.Net.dll.config").write_text(config)
    result = subprocess.run([MONO, "ListenerWriter.exe", "commands", "app.log"], cwd=tmp_path,
                            input=b"write 0 100\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    error = result.stderr.decode()
    assert result.returncode != 0 and "DllNotFoundException" in error, error
    for text in said:
        assert text in error, error
    assert not (tmp_path / "app.log").exists()
