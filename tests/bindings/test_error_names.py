"""The three bindings name the error codes from the same table, and it names
every code the Linux layer declares."""

import os
import re

import tarnwheel

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def names(path, pattern, code_first=True):
    """{code: name} of every code and name that PATTERN finds in the file."""
    with open(os.path.join(SOURCE, path), encoding="utf-8") as file:
        found = re.findall(pattern, file.read())
    return {int(pair[0 if code_first else 1]): pair[1 if code_first else 0] for pair in found}


def test_the_bindings_share_one_table():
    spdlog = names("bindings/spdlog/include/tarnwheel/spdlog_sink.h", r'case (\d+): return "(\w+)";')
    dotnet = names("bindings/dotnet/ErrorNames.cs", r'\{ (\d+), "(\w+)" \}')
    assert spdlog == tarnwheel.ERROR_NAMES
    assert dotnet == tarnwheel.ERROR_NAMES


def test_every_code_of_the_linux_layer_has_its_name():
    declared = names("src/linux/Kernel32.h", r"#define ((?:ERROR_\w+|WAIT_TIMEOUT)) (\d+)u",
                     code_first=False)
    assert {code: tarnwheel.error_name(code) for code in declared} == declared
