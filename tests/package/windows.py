#!/usr/bin/env python3
"""The Windows release archive as users take it, under Wine.

  windows.py archive OPTIONS
      makes the archive with CPack, unpacks it into an empty folder and
      checks its files; then, from that folder alone, builds the example
      caller tools/LogDemo.c with mingw-w64 and a caller that imports the
      call the MSVC way (clang for MSVC, lld-link /safeseh), runs both with
      the archive's DLL beside them and reads their logs with the archive's
      reader.
  windows.py examples OPTIONS
      builds the README's C examples for Windows against the unpacked
      archive, each with mingw-w64 and the MSVC way, runs them and reads the
      log each left.

The MSVC way here: clang --target=i686-pc-windows-msvc (x86_64 for a 64-bit
tree) with the SDK declarations of msvc/windows.h, no C runtime but the
entry point of msvc/Entry.c, linked by lld-link against the archive's
Tarnwheel.lib and a KERNEL32 import library made by llvm-dlltool, with
/SAFESEH on 32-bit x86 as Visual Studio's Win32 projects link.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import zipfile

import support
from support import fail, run

HERE = os.path.dirname(os.path.abspath(__file__))
MSVC = os.path.join(HERE, "msvc")

ARCHIVE_FILES = sorted([
    "LICENSE",
    "README.md",
    "bin/Tarnwheel.Net.dll",
    "bin/Tarnwheel.Net.dll.config",
    "bin/Tarnwheel.dll",
    "bin/tarnwheel-read.exe",
    "include/Tarnwheel.h",
    "lib/Tarnwheel.def",
    "lib/Tarnwheel.lib",
])

# Where the README's examples and the importing caller log, as Wine sees it.
EXAMPLE_LOG_PATH = "C:\\Logs\\app.log"


class Tree:
    """The archive unpacked under WORK, and the programs built against it."""

    def __init__(self, options):
        self.options = options
        self.archive = os.path.join(options.work, "unpacked", options.name)
        self.apps = os.path.join(options.work, "apps")
        self.wine = [options.wine_run]

    def reader(self):
        return os.path.join(self.archive, "bin", "tarnwheel-read.exe")

    def mingw(self, source, name):
        exe = os.path.join(self.apps, name + ".exe")
        run([self.options.cc, "-Wall", "-I", os.path.join(self.archive, "include"), source,
             os.path.join(self.archive, "lib", "Tarnwheel.lib"), "-o", exe])
        return exe

    def msvc(self, source, name):
        bits = self.options.bits
        target = "i686-pc-windows-msvc" if bits == 32 else "x86_64-pc-windows-msvc"

        def compile_c(c_source, obj):
            run(["clang", f"--target={target}", "-O2", "-Wall", "-I", MSVC,
                 "-I", os.path.join(self.archive, "include"), "-c", c_source, "-o", obj])
            return obj

        # The entry point and the KERNEL32 import library, made once for all.
        entry = os.path.join(self.apps, "Entry.obj")
        if not os.path.exists(entry):
            compile_c(os.path.join(MSVC, "Entry.c"), entry)
        kernel32 = os.path.join(self.apps, "kernel32.lib")
        if not os.path.exists(kernel32):
            with open(os.path.join(MSVC, "kernel32.def"), encoding="ascii") as file:
                definition = file.read()
            if bits == 64:
                definition = re.sub(r"(\w)@\d+", r"\1", definition)
            written = os.path.join(self.apps, "kernel32.def")
            with open(written, "w", encoding="ascii") as file:
                file.write(definition)
            run(["llvm-dlltool", "-m", "i386" if bits == 32 else "i386:x86-64", "-k",
                 "-d", written, "-l", kernel32])

        exe = os.path.join(self.apps, name + ".exe")
        machine = ["/machine:x86", "/safeseh"] if bits == 32 else ["/machine:x64"]
        run(["lld-link", "/nologo", *machine, "/subsystem:console", "/entry:ProgramEntry",
             "/nodefaultlib", compile_c(source, os.path.join(self.apps, name + ".obj")), entry,
             os.path.join(self.archive, "lib", "Tarnwheel.lib"), kernel32, f"/out:{exe}"])
        return exe

    def run_example(self, exe):
        """Runs a program that logs the README's example to C:\\Logs\\app.log
        and checks what it left."""
        log = os.path.join(os.environ["WINEPREFIX"], "drive_c", "Logs", "app.log")
        if os.path.exists(log):
            os.remove(log)
        run(self.wine + [exe])
        support.expect_log(self.reader(), EXAMPLE_LOG_PATH, wrap=self.wine)


def archive(options):
    tree = Tree(options)
    packages = os.path.join(options.work, "cpack")
    support.fresh_directory(packages)
    run([options.cpack, "--config", options.config, "-B", packages])
    zip_path = os.path.join(packages, options.name + ".zip")
    if not os.path.exists(zip_path):
        fail(f"CPack made no {zip_path}: {os.listdir(packages)}")

    unpacked = os.path.dirname(tree.archive)
    support.fresh_directory(unpacked)
    with zipfile.ZipFile(zip_path) as file:
        file.extractall(unpacked)
    support.expect_equal("the archive's top folder", [options.name], os.listdir(unpacked))
    found = sorted(os.path.relpath(os.path.join(directory, name), tree.archive).replace(os.sep, "/")
                   for directory, _, names in os.walk(tree.archive) for name in names)
    support.expect_equal(f"the files of {options.name}.zip", ARCHIVE_FILES, found)

    # The programs in a folder of their own, with the DLL copied beside them.
    support.fresh_directory(tree.apps)
    shutil.copy(os.path.join(tree.archive, "bin", "Tarnwheel.dll"), tree.apps)

    demo = tree.mingw(os.path.join(options.source, "tools", "LogDemo.c"), "LogDemo")
    demo_log = os.path.join(options.work, "demo", "demo.log")
    shutil.rmtree(os.path.dirname(demo_log), ignore_errors=True)
    demo_log = "Z:" + demo_log.replace("/", "\\")
    output = run(tree.wine + [demo, demo_log, "4"], stdout=subprocess.PIPE).decode()
    if "logged block 4 of 4" not in output:
        fail(f"LogDemo said:\n{output}")
    run(tree.wine + [tree.reader(), "--info", demo_log])

    tree.run_example(tree.msvc(os.path.join(MSVC, "ImportingCaller.c"), "ImportingCaller"))


def examples(options):
    tree = Tree(options)
    sources = support.write_examples(options.readme, ["windows/app.c", "windows/loadlibrary.c"],
                                     os.path.join(options.work, "examples"))
    for name, source in sources.items():
        base = os.path.splitext(os.path.basename(name))[0]
        tree.run_example(tree.mingw(source, base + "-mingw"))
        tree.run_example(tree.msvc(source, base + "-msvc"))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["archive", "examples"])
    parser.add_argument("--work", required=True, help="folder for everything the test makes")
    parser.add_argument("--name", required=True, help="the archive's name: Tarnwheel-5.0.0-win32")
    parser.add_argument("--bits", type=int, choices=[32, 64], required=True)
    parser.add_argument("--cc", required=True, help="the mingw-w64 C compiler")
    parser.add_argument("--wine-run", required=True, help="tools/wine-run")
    parser.add_argument("--source", help="the source tree (archive)")
    parser.add_argument("--cpack", help="the cpack program (archive)")
    parser.add_argument("--config", help="the tree's CPackConfig.cmake (archive)")
    parser.add_argument("--readme", help="README.md (examples)")
    options = parser.parse_args(argv)
    if options.command == "archive":
        archive(options)
    else:
        examples(options)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
