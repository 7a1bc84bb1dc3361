#!/usr/bin/env python3
"""The system calls of one LogDataToDisk call, exactly, under Wine.

Runs TraceScenario.exe once per scenario with WINEDEBUG=+relay, keeps the
relay lines of the calling thread whose return address lies inside
Tarnwheel.dll, and compares them, in order, with the tables below. Any call
more or less than the table (a flush, a size query, a heap allocation, a
second seek) fails, and so does an argument or result that differs.

  trace_calls.py WINE_RUN TRACE_SCENARIO_EXE SCENARIO...

Tables: one call a line, the function, its arguments as the relay prints
them (strings with C escapes, numbers in any Python notation), and after
"->" the result where it matters. "*" takes any value (buffers on the
stack); "$name" binds on first use and must be the same value after that,
so that the handle opened is the one used and closed. The scenario program
binds $block and $header to the caller's buffers: the block and the header
are written straight from the caller's memory.

Wine's relay leaves out a few functions by default (SetLastError, critical
sections, ...). The DLL's import table is therefore compared as well: it must
name exactly the functions of these tables, so that no call goes unseen.

The same tables serve the 64-bit module (TraceScenario.exe of the win64
tree), where the relay shows whole 64-bit registers and stack slots. The
numbers in the tables are 32-bit values (DWORD, BOOL; a failed open's handle
is written 0xFFFFFFFF), and on x64 the upper half of a register or stack
slot that carries one is left undefined (the open's attributes may show as
100000080), so numbers are compared in their low 32 bits; $names, the
handles and buffers, are compared whole. The guarded frames of both also
import VirtualQuery and VirtualProtect, which they call only to put a
stack's guard page back after an overflow.
"""

import os
import re
import subprocess
import sys

# Steps shared by every call that gets its lock: the lock is named after the
# path as written, each backslash turned into a hyphen.
def lock(path, name):
    return rf"""
lstrcpyA             *, "{path}"
CreateMutexA         0, 0, "{name}"                 -> $lock
WaitForSingleObject  $lock, 60000                   -> 0
"""

def target_in_directory(directory, file_name):
    return rf"""
lstrcpyA             *, "\\{file_name}"
lstrcpyA             *, "{directory}"
lstrcatA             "{directory}", "\\{file_name}"
"""

# A file on disk, then its control record.
OPEN = r"""
GetFileType          $file                          -> 1
ReadFile             $file, *, 12, *, 0             -> 1
"""

# The end marker after the block, then the control record at 0.
FINISH = r"""
GetLocalTime         *
WriteFile            $file, *, 37, *, 0             -> 1
SetFilePointer       $file, 0, 0, 0                 -> 0
WriteFile            $file, *, 12, *, 0             -> 1
CloseHandle          $file                          -> 1
ReleaseMutex         $lock                          -> 1
CloseHandle          $lock                          -> 1
"""

SCENARIOS = {
    # A new file in directories that do not exist yet: attributes fail for
    # the file and its directory, the directories are made from the top.
    "fresh-header": ([(1, 0)],
        lock(r"fresh-header\\new\\tw.log", "fresh-header-new-tw.log") +
        target_in_directory(r"fresh-header\\new", "tw.log") + r"""
SetFileAttributesA   "fresh-header\\new\\tw.log", 0x80        -> 0
SetFileAttributesA   "fresh-header\\new", 0x80                -> 0
CreateDirectoryA     "fresh-header", 0
CreateDirectoryA     "fresh-header\\new", 0
CreateFileA          "fresh-header\\new\\tw.log", 0xC0000000, 1, 0, 4, 0x80, 0  -> $file
""" + OPEN + r"""
SetFilePointer       $file, 0, 0, 0                 -> 0
WriteFile            $file, *, 12, *, 0             -> 1
WriteFile            $file, $header, 8, *, 0        -> 1
WriteFile            $file, $block, 16, *, 0        -> 1
""" + FINISH),

    # An empty file that exists, and an empty header: no directories, no
    # header text, not even its length.
    "fresh-plain": ([(1, 0)],
        lock(r"fresh-plain\\tw.log", "fresh-plain-tw.log") +
        target_in_directory("fresh-plain", "tw.log") + r"""
SetFileAttributesA   "fresh-plain\\tw.log", 0x80    -> 1
CreateFileA          "fresh-plain\\tw.log", 0xC0000000, 1, 0, 4, 0x80, 0  -> $file
""" + OPEN + r"""
SetFilePointer       $file, 0, 0, 0                 -> 0
WriteFile            $file, *, 12, *, 0             -> 1
WriteFile            $file, $block, 16, *, 0        -> 1
""" + FINISH),

    # A bare file name whose control record says W = 100: one seek there,
    # and the header that was passed is not due.
    "continue": ([(1, 0)],
        lock("continue.log", "continue.log") + r"""
lstrcpyA             *, "continue.log"
SetFileAttributesA   "continue.log", 0x80           -> 1
CreateFileA          "continue.log", 0xC0000000, 1, 0, 4, 0x80, 0  -> $file
""" + OPEN + r"""
SetFilePointer       $file, 100, 0, 0               -> 100
WriteFile            $file, $block, 1000, *, 0      -> 1
""" + FINISH),

    # W + 2000 + 40 is past 1 MiB: the read has left the position at 12,
    # so the header follows without a seek.
    "wrap-header": ([(1, 0)],
        lock(r"wrap-header\\tw.log", "wrap-header-tw.log") +
        target_in_directory("wrap-header", "tw.log") + r"""
SetFileAttributesA   "wrap-header\\tw.log", 0x80    -> 1
CreateFileA          "wrap-header\\tw.log", 0xC0000000, 1, 0, 4, 0x80, 0  -> $file
""" + OPEN + r"""
WriteFile            $file, $header, 8, *, 0        -> 1
WriteFile            $file, $block, 2000, *, 0      -> 1
""" + FINISH),

    # Null data, null path, no size, no limit, an empty path, 360
    # characters: 87 each time, and not one system call.
    "bad-arguments": ([(0, 87)] * 6, ""),

    # The file is held open without sharing: the open fails, its error is
    # fetched, and the lock is given back.
    "open-fails": ([(0, 32)],
        lock(r"open-fails\\tw.log", "open-fails-tw.log") +
        target_in_directory("open-fails", "tw.log") + r"""
SetFileAttributesA   "open-fails\\tw.log", 0x80     -> 1
CreateFileA          "open-fails\\tw.log", 0xC0000000, 1, 0, 4, 0x80, 0  -> 0xFFFFFFFF
GetLastError                                        -> 32
ReleaseMutex         $lock                          -> 1
CloseHandle          $lock                          -> 1
"""),

    # A pipe at the path: opened, found to be no file on disk, closed, and
    # the lock given back; nothing is read from it.
    "not-a-file": ([(0, 222)],
        lock(r"\\\\.\\pipe\\tw-trace-not-a-file", "--.-pipe-tw-trace-not-a-file") +
        target_in_directory(r"\\\\.\\pipe", "tw-trace-not-a-file") + r"""
SetFileAttributesA   "\\\\.\\pipe\\tw-trace-not-a-file", 0x80
SetFileAttributesA   "\\\\.\\pipe", 0x80
CreateDirectoryA     "", 0
CreateDirectoryA     "\\", 0
CreateDirectoryA     "\\\\.", 0
CreateDirectoryA     "\\\\.\\pipe", 0
CreateFileA          "\\\\.\\pipe\\tw-trace-not-a-file", 0xC0000000, 1, 0, 4, 0x80, 0  -> $file
GetFileType          $file                          -> 3
CloseHandle          $file                          -> 1
ReleaseMutex         $lock                          -> 1
CloseHandle          $lock                          -> 1
"""),

    # Another process holds the lock: the wait ends after its minute, the
    # handle is closed, and nothing else is touched.
    "lock-timeout": ([(0, 258)], r"""
lstrcpyA             *, "lock-timeout\\tw.log"
CreateMutexA         0, 0, "lock-timeout-tw.log"    -> $lock
WaitForSingleObject  $lock, 60000                   -> 0x102
CloseHandle          $lock                          -> 1
"""),
}

TIMEOUTS = {"lock-timeout": 180}

# Imports of the guarded frame alone, by the module's machine type: no call
# of the scenarios reaches them.
FRAME_IMPORTS = {0x14c: {"VirtualQuery", "VirtualProtect"},
                 0x8664: {"VirtualQuery", "VirtualProtect"}}


def split_args(text):
    """Splits an argument list at top-level commas, keeping quoted strings."""
    args, current, quoted, escaped = [], "", False, False
    for c in text:
        if quoted:
            current += c
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
            current += c
        elif c == ",":
            args.append(current.strip())
            current = ""
        else:
            current += c
    if current.strip():
        args.append(current.strip())
    return args


def parse_table(text):
    calls = []
    for line in text.strip().splitlines():
        line = line.strip()
        if not line:
            continue
        result = None
        if "->" in line:
            line, result = [part.strip() for part in line.rsplit("->", 1)]
        name, _, args = line.partition(" ")
        calls.append((name, split_args(args.strip()), result))
    return calls


# 0123:Call KERNEL32.CreateFileA(007ef98c "a\\b",c0000000,...) ret=69041221
# (on x64 the return address may have more digits: ret=307b711e0)
CALL = re.compile(r"^([0-9a-f]+):Call ([\w.]+)\.(\w+)\((.*)\) ret=([0-9a-f]{8,16})$")
RET = re.compile(r"^([0-9a-f]+):Ret  ([\w.]+)\.(\w+)\(\) retval=([0-9a-f]+) ret=([0-9a-f]{8,16})$")


def relay_value(arg):
    """A relay argument: its string where it shows one, else its number."""
    quote = arg.find('"')
    if quote >= 0:
        return arg[quote:]
    return int(arg, 16)


def calls_from_dll(stderr, thread, base, end):
    """The DLL's calls on `thread`, each with its relay arguments and result."""
    calls, open_calls = [], []
    for line in stderr.splitlines():
        m = CALL.match(line)
        if m and int(m.group(1), 16) == thread and base <= int(m.group(5), 16) < end:
            call = [m.group(3), [relay_value(a) for a in split_args(m.group(4))], None]
            calls.append(call)
            open_calls.append((m.group(3), m.group(5), call))
            continue
        m = RET.match(line)
        if m and int(m.group(1), 16) == thread:
            for i in range(len(open_calls) - 1, -1, -1):
                name, ret, call = open_calls[i]
                if name == m.group(3) and ret == m.group(5):
                    call[2] = int(m.group(4), 16)
                    del open_calls[i]
                    break
    return calls


def matches(expected, actual, bindings):
    """Compares one expected value with one relay value, binding $names."""
    if expected == "*":
        return True
    if expected.startswith("$"):
        if expected not in bindings:
            bindings[expected] = actual
        return bindings[expected] == actual
    if expected.startswith('"'):
        return expected == actual
    return isinstance(actual, int) and (int(expected, 0) ^ actual) & 0xFFFFFFFF == 0


def show(call):
    name, args, result = call
    text = ", ".join(a if isinstance(a, str) else "%#x" % a for a in args)
    return "%s(%s)%s" % (name, text, "" if result is None else " -> %#x" % result)


def compare(expected, actual, bindings):
    """A list of complaints, empty when the two sequences agree: the first
    call that differs, then the whole sequence seen, since one call too many
    or too few shifts everything after it."""
    for i in range(max(len(expected), len(actual))):
        if i >= len(actual):
            problem = "call %d missing: %s" % (i, expected[i][0])
        elif i >= len(expected):
            problem = "call %d not expected: %s" % (i, show(actual[i]))
        else:
            name, args, result = expected[i]
            got = actual[i]
            ok = name == got[0] and len(args) == len(got[1])
            ok = ok and all(matches(e, a, bindings) for e, a in zip(args, got[1]))
            if ok and result is not None:
                ok = got[2] is not None and matches(result, got[2], bindings)
            if ok:
                continue
            problem = "call %d: expected %s %s%s, got %s" % (
                i, name, ", ".join(args), "" if result is None else " -> " + result, show(got))
        return [problem, "calls seen:"] + ["  %2d %s" % (j, show(c)) for j, c in enumerate(actual)]
    return []


def run(wine_run, program, scenario):
    outcomes, table = SCENARIOS[scenario]
    expected = parse_table(table)
    env = dict(os.environ, WINEDEBUG="+relay")
    try:
        done = subprocess.run([wine_run, program, scenario], env=env, capture_output=True,
                              text=True, errors="replace", timeout=TIMEOUTS.get(scenario, 60))
    except subprocess.TimeoutExpired:
        return ["did not end in time"]
    if done.returncode != 0:
        return ["exit code %d; stdout:\n%s" % (done.returncode, done.stdout)]

    base = end = thread = machine = None
    bindings, imports, results = {}, set(), []
    for line in done.stdout.splitlines():
        words = line.split()
        if words[:1] == ["module"]:
            base, end = int(words[1], 16), int(words[2], 16)
        elif words[:1] == ["thread"]:
            thread = int(words[1], 16)
        elif words[:1] == ["machine"]:
            machine = int(words[1], 16)
        elif words[:1] == ["import"]:
            imports.add(words[2])
        elif words[:1] == ["bind"]:
            bindings["$" + words[1]] = int(words[2], 16)
        elif words[:1] == ["call"]:
            results.append((int(words[2]), int(words[3])))
    if base is None or thread is None:
        return ["no module range or thread in the output:\n" + done.stdout]

    problems = []
    known = {name for _, table in SCENARIOS.values() for name, _, _ in parse_table(table)}
    known |= FRAME_IMPORTS.get(machine, set())
    if imports != known:
        problems.append("the DLL imports %s beyond the tables, and the tables name %s it does not import"
                        % (sorted(imports - known) or "nothing", sorted(known - imports) or "nothing"))
    if results != outcomes:
        problems.append("results (TRUE/FALSE, error) %s, expected %s" % (results, outcomes))
    problems += compare(expected, calls_from_dll(done.stderr, thread, base, end), bindings)
    return problems


def main(argv):
    if len(argv) < 4 or any(s not in SCENARIOS for s in argv[3:]):
        print("usage: trace_calls.py WINE_RUN TRACE_SCENARIO_EXE SCENARIO...\nscenarios: "
              + " ".join(SCENARIOS), file=sys.stderr)
        return 2
    failed = False
    for scenario in argv[3:]:
        problems = run(argv[1], argv[2], scenario)
        print("%-14s %s" % (scenario, "ok" if not problems else "FAILED"))
        for p in problems:
            print("    " + p)
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
