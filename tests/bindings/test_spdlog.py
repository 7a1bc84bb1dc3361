"""The spdlog sink (tarnwheel/spdlog_sink.h) in programs built against
Debian's libspdlog-dev and this tree's libtarnwheel.so (SpdlogWriter.cpp)."""

import os
import shlex
import subprocess
import sys

import pytest

from conftest import Commands, run_writers
from records import check_all_logged, read_log

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "package"))
import support  # noqa: E402 - the examples of the README and the docs, as the package tests take them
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


def test_the_docs_asynchronous_logger_logs_its_record(tmp_path):
    # Built against this tree's plain library, with Debian's spdlog as
    # pkg-config gives it; the package tests build the other examples
    # against an installed tree.
    paths = support.write_examples(os.path.join(SOURCE, "README.md"), ["spdlog/async.cpp"], tmp_path / "src")
    spdlog = subprocess.run(["pkg-config", "--cflags", "--libs", "spdlog"], check=True,
                            stdout=subprocess.PIPE, text=True).stdout
    library = os.environ["LD_LIBRARY_PATH"].split(":")[0]
    subprocess.run([os.environ["TARNWHEEL_CXX"], "-std=c++17", paths["spdlog/async.cpp"],
                    "-I", os.path.join(SOURCE, "include"), "-I", os.path.join(SOURCE, "bindings", "spdlog", "include"),
                    "-L", library, "-ltarnwheel", *shlex.split(spdlog), "-o", tmp_path / "app"], check=True)
    subprocess.run([tmp_path / "app"], cwd=tmp_path, check=True)
    assert read_log(tmp_path / "logs" / "app.log") == support.BINDING_EXAMPLE_LOG
