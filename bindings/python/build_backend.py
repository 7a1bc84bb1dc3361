"""Makes the wheel of the pure-Python package tarnwheel, for pip (PEP 517).

A wheel is a zip of the package's files and a .dist-info folder with three
texts: METADATA, WHEEL and RECORD (every file with its hash and size). That
is all this backend writes, so that `pip install bindings/python` works on a
machine with no package index, where pip could not fetch setuptools.

The version is the library's own, read from res/TarnwheelVersion.h two
folders up: the package is installed from the source tree.
"""

import base64
import hashlib
import os
import re
import zipfile

NAME = "tarnwheel"
SUMMARY = "Python logging to size-bounded circular log files that any number of processes share"
HERE = os.path.dirname(os.path.abspath(__file__))
VERSION_HEADER = os.path.join(HERE, "..", "..", "res", "TarnwheelVersion.h")


def version():
    with open(VERSION_HEADER, encoding="ascii") as header:
        found = re.search(r"^#define TARNWHEEL_VERSION_BINARY (\d+), (\d+), (\d+), \d+$",
                          header.read(), re.MULTILINE)
    if not found:
        raise RuntimeError(f"no TARNWHEEL_VERSION_BINARY in {VERSION_HEADER}")
    return ".".join(found.groups())


def metadata():
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as readme:
        description = readme.read()
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {version()}\nSummary: {SUMMARY}\n"
            "License: MIT\nRequires-Python: >=3.8\n"
            f"Description-Content-Type: text/markdown\n\n{description}")


def dist_info():
    return f"{NAME}-{version()}.dist-info"


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    folder = os.path.join(metadata_directory, dist_info())
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "METADATA"), "w", encoding="utf-8") as file:
        file.write(metadata())
    return dist_info()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = {}
    package = os.path.join(HERE, NAME)
    for name in sorted(os.listdir(package)):
        if name.endswith(".py") or name == "py.typed":
            with open(os.path.join(package, name), "rb") as file:
                files[f"{NAME}/{name}"] = file.read()
    info = dist_info()
    files[f"{info}/METADATA"] = metadata().encode("utf-8")
    files[f"{info}/WHEEL"] = (b"Wheel-Version: 1.0\nGenerator: tarnwheel build_backend\n"
                              b"Root-Is-Purelib: true\nTag: py3-none-any\n")
    with open(os.path.join(HERE, "..", "..", "LICENSE"), "rb") as file:
        files[f"{info}/LICENSE"] = file.read()
    record = "".join(record_line(name, data) for name, data in files.items())
    record += f"{info}/RECORD,,\n"

    wheel_name = f"{NAME}-{version()}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files.items():
            wheel.writestr(name, data)
        wheel.writestr(f"{info}/RECORD", record)
    return wheel_name
