"""What the bindings' tests share (records.py: the records and their
checks): writer processes started together at a gate, and a fresh log path.

The programs under test come from the environment CTest sets:
TARNWHEEL_READER, and per binding its writer program.
"""

import subprocess

import pytest


def run_writers(command, writers, cwd=None, env=None):
    """Starts WRITERS processes of COMMAND + [index], lets them go at once
    (each waits for a line on its standard input), and waits for all."""
    processes = [subprocess.Popen(command + [str(index)], stdin=subprocess.PIPE, cwd=cwd, env=env)
                 for index in range(writers)]
    for process in processes:
        process.stdin.write(b"go\n")
        process.stdin.close()
    codes = [process.wait() for process in processes]
    assert codes == [0] * writers, f"writers exited with {codes}"


class Commands:
    """A writer program's commands mode: each call sends one command and
    returns what the program said before its "ok"."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)

    def __call__(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        said = []
        while True:
            line = self.process.stdout.readline()
            assert line, f"{self.process.args[0]} ended during {command!r}"
            if line == "ok\n":
                return said
            said.append(line.rstrip("\n"))

    def close(self):
        self.process.stdin.close()
        assert self.process.wait() == 0


# The path a binding hands the module on Windows, for the path as a program
# wrote it: each forward slash a backslash, as Windows itself reads them, so
# that the module makes missing directories at them and names the lock as
# for a C caller who writes backslashes; nothing else changed (where
# os.path.normpath would also drop "." and "..", and double separators).
WINDOWS_PATHS = [
    ("logs/app.log", "logs\\app.log"),
    ("C:/Logs/app.log", "C:\\Logs\\app.log"),
    ("//server/share/dir/app.log", "\\\\server\\share\\dir\\app.log"),
    ("C:\\Logs/sub\\app.log", "C:\\Logs\\sub\\app.log"),
    ("C:\\Logs\\app.log", "C:\\Logs\\app.log"),
    ("logs/../Other/./App.LOG", "logs\\..\\Other\\.\\App.LOG"),
    ("logs//app.log ", "logs\\\\app.log "),
    ("app.log", "app.log"),
]


@pytest.fixture
def log_path(tmp_path):
    return tmp_path / "logs" / "app.log"
