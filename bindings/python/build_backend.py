"""Makes the wheel of the pure-Python package tarnwheel, for pip (PEP 517).

A wheel is a zip of the package's files and a .dist-info folder with three
texts: METADATA, WHEEL and RECORD (every file with its hash and size). That
is all this backend writes, so that `pip install bindings/python` works on a
machine with no package index, where pip could not fetch setuptools.

The folder is complete in itself: it may be copied anywhere alone and
installed from there. Its version and LICENSE are copies of the library's
(res/TarnwheelVersion.h and LICENSE of the sources), which the build of the
library checks they still are (bindings/python/CMakeLists.txt).

The wheel is the same, byte for byte, wherever it is made: its members in
one order, with fixed modes, and the time of SOURCE_DATE_EPOCH (the build of
the library sets it to its own), else 1 January 1980, the first a zip can
hold.

    python3 build_backend.py DIRECTORY   makes the wheel in DIRECTORY.
"""

import base64
import hashlib
import os
import sys
import time
import zipfile

NAME = "tarnwheel"
VERSION = "5.0.0"
SUMMARY = "Python logging to size-bounded circular log files that any number of processes share"
HERE = os.path.dirname(os.path.abspath(__file__))

# The earliest time a zip member can carry.
ZIP_EPOCH = (1980, 1, 1, 0, 0, 0)


def version():
    return VERSION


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
    with open(os.path.join(HERE, "LICENSE"), "rb") as file:
        files[f"{info}/LICENSE"] = file.read()
    record = "".join(record_line(name, data) for name, data in files.items())
    files[f"{info}/RECORD"] = (record + f"{info}/RECORD,,\n").encode()

    wheel_name = f"{NAME}-{version()}-py3-none-any.whl"
    stamp = member_time()
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w") as wheel:
        for name, data in files.items():
            member = zipfile.ZipInfo(name, date_time=stamp)
            member.compress_type = zipfile.ZIP_DEFLATED
            member.create_system = 3   # Unix, whose modes these are
            member.external_attr = 0o100644 << 16
            wheel.writestr(member, data)
    return wheel_name


def member_time():
    """The members' time: SOURCE_DATE_EPOCH in UTC, not before 1980."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch:
        return ZIP_EPOCH
    if not epoch.isdigit():
        raise RuntimeError(f"SOURCE_DATE_EPOCH {epoch!r} is no count of seconds")
    return max(ZIP_EPOCH, time.gmtime(int(epoch))[:6])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print(os.path.join(sys.argv[1], build_wheel(sys.argv[1])))
