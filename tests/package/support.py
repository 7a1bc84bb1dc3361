"""What the package and example tests share: the examples of the README and
the docs, commands that must succeed, skipping, and the check of the log an
example leaves.

The README and the pages under docs/ mark each example they show with an
HTML comment on the line before the fenced block, which renders as nothing:

    <!-- example: linux/app.c -->
    ```c
    ...
    ```

examples() gives every such block by its name, as the text shows it, so
that the tests build and run exactly that text. Names are unique across the
README and the docs.

The commands that build and run an example are a block of their own, marked
with the example's name (the first, where several files make one program):

    <!-- commands: linux/app.c -->
    ```sh
    cc app.c $(pkg-config --cflags --libs tarnwheel) -o app   # comment
    ./app
    ```

commands() gives each such block as its command lines, comments left out,
which the tests run one by one with sh, in a folder that holds the example.
"""

import glob
import os
import re
import shutil
import subprocess
import sys

# CTest's SKIP_RETURN_CODE for these tests.
SKIP = 77

# The .deb packages, by the component they are made of.
PACKAGES = {"runtime": "libtarnwheel5", "development": "libtarnwheel-dev", "tools": "tarnwheel-tools",
            "documentation": "tarnwheel-doc"}
# The packages for every architecture.
ARCHITECTURE_ALL = ("tarnwheel-doc",)

# The .NET assembly and its library map, in the .tar.gz and a plain install
# where the tree found mcs to make them.
DOTNET_FILES = ["lib/cli/tarnwheel/Tarnwheel.Net.dll", "lib/cli/tarnwheel/Tarnwheel.Net.dll.config"]


def deb_name(package_name, version, architecture):
    """The file name of the .deb PACKAGE_NAME, for ARCHITECTURE unless it is
    one for every architecture."""
    return f"{package_name}_{version}_{'all' if package_name in ARCHITECTURE_ALL else architecture}.deb"


def wheel_name(version):
    return f"tarnwheel-{version}-py3-none-any.whl"

# Every example logs this header and this block to a fresh log; those of
# the bindings log a line, with the platform's line end.
EXAMPLE_LOG = b"app 1.0 log\r\nhello\r\n"
BINDING_EXAMPLE_LOG = b"app 1.0 log\r\nhello" + os.linesep.encode()

MARKED_BLOCK = r"^<!-- {}: (\S+) -->\n```[^\n]*\n(.*?)^```$"


def marked_blocks(readme, kind):
    """The blocks marked KIND (example, commands) of README (a path) and of
    the pages in docs/ beside it, by name."""
    pages = [readme] + sorted(glob.glob(os.path.join(os.path.dirname(readme), "docs", "*.md")))
    pattern = re.compile(MARKED_BLOCK.format(kind), re.MULTILINE | re.DOTALL)
    found = {}
    where = {}
    for page in pages:
        with open(page, encoding="utf-8") as file:
            text = file.read()
        for name, body in pattern.findall(text):
            if name in found:
                fail(f"{kind} {name} is marked twice: in {where[name]} and {page}")
            found[name] = body
            where[name] = page
    return found


def examples(readme):
    return marked_blocks(readme, "example")


def commands(readme):
    """The command lines of each commands block, by the example's name."""
    found = {}
    for name, body in marked_blocks(readme, "commands").items():
        lines = []
        for line in body.replace("\\\n", "").splitlines():
            line = re.sub(r"(^|\s)#.*$", "", line).strip()
            if line:
                lines.append(line)
        found[name] = lines
    return found


def doc_files(source):
    """The documentation pages of the source tree and their images, as the
    packages carry them under docs/."""
    pages = glob.glob(os.path.join(source, "docs", "*.md")) + glob.glob(os.path.join(source, "docs", "images", "*.png"))
    return sorted(os.path.relpath(page, source).replace(os.sep, "/") for page in pages)


def write_examples(readme, names, directory):
    """Writes the named examples into a fresh DIRECTORY, each under its own
    base name; returns their paths by name."""
    found = examples(readme)
    missing = [name for name in names if name not in found]
    if missing:
        fail(f"{readme}: no example marked {', '.join(missing)}")
    fresh_directory(directory)
    paths = {}
    for name in names:
        paths[name] = os.path.join(directory, os.path.basename(name))
        with open(paths[name], "w", encoding="utf-8", newline="\n") as file:
            file.write(found[name])
    return paths


def fresh_directory(directory):
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)


def fail(message):
    print(f"FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def skip(message):
    print(f"SKIPPED: {message}")
    sys.exit(SKIP)


def need_tool(tool, package):
    """The path of TOOL, or a skip that names the Debian package to install."""
    path = shutil.which(tool)
    if not path:
        skip(f"{tool} is not installed (Debian package {package}; tools/setup.sh installs it)")
    return path


def run(command, cwd=None, env=None, stdout=None, input=None, preexec_fn=None):
    """Runs COMMAND, echoing it; fails the test unless it exits with 0.
    Returns its standard output when stdout=subprocess.PIPE; PREEXEC_FN runs
    in the child before the command."""
    print("+ " + " ".join(str(part) for part in command), flush=True)
    try:
        result = subprocess.run([str(part) for part in command], cwd=cwd, env=env, stdout=stdout, input=input,
                                preexec_fn=preexec_fn)
    except FileNotFoundError:
        fail(f"{command[0]} is not installed (tools/setup.sh installs what the tests need)")
    if result.returncode != 0:
        fail(f"{command[0]} exited with {result.returncode}")
    return result.stdout


def expect_equal(what, expected, actual):
    if expected != actual:
        fail(f"{what}:\n  expected {expected!r}\n  got      {actual!r}")


def expect_log(reader, log, cwd=None, wrap=None, expected=EXAMPLE_LOG):
    """Reads LOG with the reader (WRAP before it: the Wine runner) and checks
    that it holds exactly what every example logs. LOG is best given as the
    writer gave it, so that the reader takes the writer's lock."""
    command = (wrap or []) + [reader, log]
    expect_equal(f"what {os.path.basename(str(reader))} reads from {log}",
                 expected, run(command, cwd=cwd, stdout=subprocess.PIPE))


def commit_of(source):
    """The commit of SOURCE to build: HEAD, or one of the working tree's
    tracked files as they are now, where they changed."""
    need_tool("git", "git")
    git = ["git", "-C", source]
    stashed = run(git + ["stash", "create"], stdout=subprocess.PIPE).decode().strip()
    if stashed:
        print(f"building the working tree's changes to tracked files ({stashed}); "
              "untracked files are not in it", flush=True)
        return stashed
    return run(git + ["rev-parse", "HEAD"], stdout=subprocess.PIPE).decode().strip()
