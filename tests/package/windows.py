#!/usr/bin/env python3
"""The Windows release archive as users take it, under Wine.

  windows.py archive OPTIONS
      makes the archive with CPack, unpacks it into an empty folder and
      checks its files and the SHA256SUMS beside it; then, from that folder
      alone, builds the example caller tools/LogDemo.c with mingw-w64 and a
      caller that imports the call the MSVC way (clang for MSVC, lld-link
      /safeseh), runs both with the archive's DLL beside them and reads
      their logs with the archive's reader.
  windows.py readme OPTIONS
      carries out every command of the archive's README.txt as it stands,
      each group in a fresh copy of the unpacked archive with the README's
      C example as app.c (its LoadLibrary one for the group that loads the
      DLL itself), then runs each app.exe with the DLL beside it and reads
      its log.
  windows.py examples OPTIONS
      builds the README's C examples for Windows against the unpacked
      archive, each with mingw-w64 and the MSVC way, runs them and reads the
      log each left.

The MSVC way here: clang --target=i686-pc-windows-msvc (x86_64 for a 64-bit
tree) with the SDK declarations of msvc/windows.h, no C runtime but the
entry point of msvc/Entry.c, linked by lld-link against the archive's
Tarnwheel.lib and a KERNEL32 import library made by llvm-dlltool, with
/SAFESEH on 32-bit x86 as Visual Studio's Win32 projects link. A `cl`
command of README.txt is carried out that way, with its own arguments.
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
    "README.txt",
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
        return self.cl([source, os.path.join(self.archive, "lib", "Tarnwheel.lib"),
                        "/I", os.path.join(self.archive, "include")],
                       self.apps, os.path.join(self.apps, name + ".exe"))

    def cl(self, arguments, cwd, exe=None):
        """What `cl ARGUMENTS` run in CWD makes, the MSVC way: each .c
        compiled, then linked with each .lib into EXE (by default the first
        source's name, .exe, in CWD). Paths may be written with
        backslashes."""
        bits = self.options.bits
        target = "i686-pc-windows-msvc" if bits == 32 else "x86_64-pc-windows-msvc"
        includes, sources, libraries = ["-I", MSVC], [], []
        words = iter(arguments)
        for word in words:
            if word.lower() == "/i":
                includes += ["-I", os.path.join(cwd, next(words).replace("\\", "/"))]
            elif word.endswith(".c"):
                sources.append(os.path.join(cwd, word.replace("\\", "/")))
            elif word.endswith(".lib"):
                libraries.append(os.path.join(cwd, word.replace("\\", "/")))
            else:
                fail(f"cl {' '.join(arguments)}: no stand-in for {word}")
        if exe is None:
            exe = os.path.join(cwd, os.path.splitext(os.path.basename(sources[0]))[0] + ".exe")

        def compile_c(c_source, obj):
            run(["clang", f"--target={target}", "-O2", "-Wall", *includes, "-c", c_source, "-o", obj])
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

        objects = [compile_c(c_source, os.path.splitext(exe)[0] + f"-{i}.obj")
                   for i, c_source in enumerate(sources)]
        machine = ["/machine:x86", "/safeseh"] if bits == 32 else ["/machine:x64"]
        run(["lld-link", "/nologo", *machine, "/subsystem:console", "/entry:ProgramEntry",
             "/nodefaultlib", *objects, entry, *libraries, kernel32, f"/out:{exe}"])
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
    docs = support.doc_files(options.source)
    support.expect_equal(f"the files of {options.name}.zip", sorted(ARCHIVE_FILES + docs), found)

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

    # The checksums beside it, as `sha256sum -c` checks them.
    with open(os.path.join(packages, "SHA256SUMS"), encoding="ascii") as sums:
        listed = [line.split("  ", 1)[1] for line in sums.read().splitlines()]
    support.expect_equal("what SHA256SUMS lists", [options.name + ".zip"], listed)
    run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=packages)


def readme_groups(text):
    """The commands of README.txt: each run of lines indented by exactly
    four spaces, with the paragraph of text above it."""
    groups, paragraph, commands = [], [], []
    ended = False   # a blank line ended the paragraph
    for line in text.splitlines() + [""]:
        if line.startswith("    ") and line[4:5] not in ("", " "):
            commands.append(line.strip())
            continue
        if commands:
            groups.append((" ".join(paragraph), commands))
            commands = []
        if not line.strip():
            ended = True
        elif not line.startswith(" "):
            if ended:
                paragraph, ended = [], False
            paragraph.append(line.strip())
    return groups


def readme(options):
    tree = Tree(options)
    with open(os.path.join(tree.archive, "README.txt"), encoding="ascii", newline="") as file:
        text = file.read()
    if "\n" in text.replace("\r\n", ""):
        fail("README.txt has lines that do not end in CR LF")
    # Every file it lists is in the archive.
    for listed in re.findall(r"^  (\S+) {2,}", text, re.MULTILINE):
        if not os.path.exists(os.path.join(tree.archive, listed.replace("\\", "/"))):
            fail(f"README.txt lists {listed}, which the archive does not hold")

    sources = support.write_examples(options.readme, ["windows/app.c", "windows/loadlibrary.c"],
                                     os.path.join(options.work, "readme-sources"))
    groups = readme_groups(text)
    tools = set()
    for number, (paragraph, commands) in enumerate(groups):
        print(f"README.txt: {paragraph}", flush=True)
        folder = os.path.join(options.work, "readme", str(number))
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(tree.archive, folder)
        source = sources["windows/loadlibrary.c" if "LoadLibrary" in paragraph else "windows/app.c"]
        shutil.copy(source, os.path.join(folder, "app.c"))
        shutil.copy(os.path.join(folder, "bin", "Tarnwheel.dll"), folder)
        for command in commands:
            words = command.split()
            tools.add(words[0])
            exe = os.path.join(folder, "app.exe")
            if os.path.exists(exe):
                os.remove(exe)
            if words[0] == "cl":
                tree.cl(words[1:], folder)
            else:
                run(words, cwd=folder)
            if os.path.exists(exe):
                tree.run_example(exe)
            elif "dlltool" not in words[0]:
                fail(f"{command} made no app.exe")
    mingw = "i686-w64-mingw32" if options.bits == 32 else "x86_64-w64-mingw32"
    support.expect_equal("the tools README.txt uses", sorted(["cl", f"{mingw}-gcc", f"{mingw}-dlltool"]),
                         sorted(tools))
    if not any("LoadLibrary" in paragraph for paragraph, _ in groups):
        fail("README.txt shows no program that loads the DLL itself")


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
    parser.add_argument("command", choices=["archive", "readme", "examples"])
    parser.add_argument("--work", required=True, help="folder for everything the test makes")
    parser.add_argument("--name", required=True, help="the archive's name: Tarnwheel-5.0.0-win32")
    parser.add_argument("--bits", type=int, choices=[32, 64], required=True)
    parser.add_argument("--cc", required=True, help="the mingw-w64 C compiler")
    parser.add_argument("--wine-run", required=True, help="tools/wine-run")
    parser.add_argument("--source", help="the source tree (archive)")
    parser.add_argument("--cpack", help="the cpack program (archive)")
    parser.add_argument("--config", help="the tree's CPackConfig.cmake (archive)")
    parser.add_argument("--readme", help="README.md (readme, examples)")
    options = parser.parse_args(argv)
    {"archive": archive, "readme": readme, "examples": examples}[options.command](options)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
