#!/usr/bin/env python3
"""ship.py READER WRITER EXAMPLES WORK

A Tarnwheel log carried to a central store, end to end, with the shipped
configurations (EXAMPLES/syslog-ng/edge.conf and central.conf) as they
stand but for their @define values: an edge syslog-ng runs READER --follow
--lines --state through program() and sends every line over TLS on a
loopback port of its own to a central syslog-ng, which writes them to a
file. WRITER (ShipWriter) logs numbered lines through libtarnwheel.so,
through several wraps, held back whenever the store is more than LAG lines
behind, so that the follower keeps up; the follower is killed at random
moments (syslog-ng starts it again). At the end the store must hold every
line exactly once, but for lines the follower reported overwritten, and
lines printed again after a kill, at most one piece (4 MiB) a kill; no line
may come changed or cut. Both daemons use files and a port of their own in
WORK and are stopped at the end whatever happens; it works as root or not.
Also runs the shipped systemd unit's command line, has systemd check the
unit where systemd-analyze is installed, and checks that
docs/central-store.md shows the three files as they are.
"""

import glob
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

LINES = 60000
BATCH = 400
LAG = 3000          # lines the store may be behind before the writer waits
KILLS = 8
PIECE = 4 << 20     # what a follower prints at most between two writes of its state
BOUND = 120         # seconds that any one wait may take


def fail(message):
    print(f"FAILED: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


def ship_line(n):
    """Line n as ShipWriter logs it."""
    length = 10 + (n * 7919) % 190
    return "line %08d " % n + "".join(chr(ord("a") + (n * 31 + k * 7) % 26) for k in range(length)) + "\n"


def with_defines(path, values):
    """The configuration at `path` with its @define lines set to `values`."""
    with open(path, encoding="utf-8") as file:
        text = file.read()
    for name, value in values.items():
        pattern = re.compile(r'^@define %s ".*"$' % re.escape(name), re.MULTILINE)
        if not pattern.search(text):
            fail(f"{path} has no @define {name}")
        text = pattern.sub(lambda _: f'@define {name} "{value}"', text)
    return text


def write(path, text):
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)


def wait_for(condition, what, processes=()):
    """Waits until condition() holds, looking every few milliseconds, for
    at most BOUND seconds; fails if one of `processes` ends meanwhile."""
    deadline = time.monotonic() + BOUND
    while not condition():
        for process in processes:
            if process.poll() is not None:
                fail(f"{what}: {process.args[0]} ended with {process.returncode}")
        if time.monotonic() > deadline:
            fail(f"{what}: not within {BOUND} s")
        time.sleep(0.005)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def make_tls(directory):
    """A certificate authority of the test's own, and a certificate signed
    by it for each daemon, valid for 127.0.0.1."""
    os.makedirs(directory)
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=ship test store", "-keyout", f"{directory}/ca.key", "-out",
                    f"{directory}/ca.pem"], **quiet)
    write(f"{directory}/names.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    for who in ("central", "edge"):
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={who}",
                        "-keyout", f"{directory}/{who}.key", "-out", f"{directory}/{who}.csr"], **quiet)
        subprocess.run(["openssl", "x509", "-req", "-in", f"{directory}/{who}.csr", "-CA",
                        f"{directory}/ca.pem", "-CAkey", f"{directory}/ca.key", "-CAcreateserial",
                        "-days", "2", "-extfile", f"{directory}/names.ext", "-out",
                        f"{directory}/{who}.pem"], **quiet)


def end_with_us():
    """In a child before it starts: SIGTERM when this script ends, however
    it ends (a time-out of CTest kills it)."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)   # PR_SET_PDEATHSIG


def syslog_ng(work, name, config):
    """A syslog-ng of its own: configuration, control socket, persist and
    pid files in WORK, in the foreground, its output in WORK/NAME.out."""
    write(f"{work}/{name}.conf", config)
    output = open(f"{work}/{name}.out", "w")
    return subprocess.Popen(["syslog-ng", "--foreground", "--no-caps", "-f", f"{work}/{name}.conf",
                             "-c", f"{work}/{name}.ctl", "-R", f"{work}/{name}.persist",
                             "-p", f"{work}/{name}.pid"],
                            stdout=output, stderr=subprocess.STDOUT, preexec_fn=end_with_us)


def stop(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def follower_of(edge):
    """The process id of the follower the edge runs, or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)
            parent = int(fields[1].split()[1])
            if parent == edge.pid and fields[0].endswith("(tarnwheel-read"):
                return int(entry)
        except (OSError, ValueError, IndexError):
            pass
    return None


class Store:
    """What has come to the central file so far, read as it grows."""

    def __init__(self, pattern):
        self.pattern = pattern
        self.path = None
        self.offset = 0
        self.rest = b""
        self.lines = []
        self.highest = -1

    def take(self):
        if self.path is None:
            found = glob.glob(self.pattern)
            if not found:
                return
            self.path = found[0]
        with open(self.path, "rb") as file:
            file.seek(self.offset)
            more = file.read()
        self.offset += len(more)
        pieces = (self.rest + more).split(b"\n")
        self.rest = pieces.pop()
        for piece in pieces:
            line = piece.decode("utf-8", "replace")
            self.lines.append(line)
            match = re.match(r"line (\d{8}) ", line)
            if match:
                self.highest = max(self.highest, int(match.group(1)))

    def holds(self, n):
        self.take()
        return self.highest >= n


def check_unit(examples, reader, work):
    """The shipped unit's command, run as systemd would run it for a log,
    prints the log's lines; systemd-analyze, where there is one, finds no
    fault in the unit."""
    unit = os.path.join(examples, "systemd", "tarnwheel-follow@.service")
    with open(unit, encoding="utf-8") as file:
        text = file.read()
    command = re.search(r"^ExecStart=(.*)$", text, re.MULTILINE).group(1)
    log = f"{work}/unit.log"
    state_directory = f"{work}/unit-state"
    os.makedirs(state_directory)
    # The log, written by the reader's own format: one block of two lines.
    marker = b"\r\n*$*#@# 2024-05-06 07:08:09 #@#*$*\r\n"
    data = b"first line\nsecond line\n"
    with open(log, "wb") as file:
        file.write(b"BEG" + (12 + len(data)).to_bytes(4, "little") + b"END\r\n" + data + marker)
    command = (command.replace("/usr/bin/tarnwheel-read", reader)
               .replace("${STATE_DIRECTORY}", state_directory)
               .replace("%i", "unit-log").replace("%f", log))
    follower = subprocess.Popen(command.split(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        got = b""
        while got.count(b"\n") < 2:
            piece = follower.stdout.read1(4096)
            if not piece:
                break
            got += piece
    finally:
        follower.terminate()
        follower.wait()
    if got != data:
        fail(f"the unit's command printed {got!r}, not {data!r}")
    if not os.path.exists(f"{state_directory}/unit-log.state"):
        fail("the unit's command wrote no state file")
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        print("ship: no systemd-analyze here; the unit's syntax is not checked")
        return
    instance = f"{work}/tarnwheel-follow@ship.service"
    write(instance, text.replace("/usr/bin/tarnwheel-read", reader))
    result = subprocess.run([analyze, "verify", instance], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    # The man page the unit names is there once the package is installed.
    complaints = [line for line in result.stdout.decode().splitlines()
                  if "tarnwheel-follow@ship" in line and "Command 'man " not in line]
    if result.returncode != 0 and complaints:
        fail("systemd-analyze verify: " + "\n".join(complaints))


def check_docs(examples):
    """docs/central-store.md shows the shipped files as they are."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package"))
    import support
    shown = support.examples(os.path.join(examples, "..", "README.md"))
    for name in ("syslog-ng/edge.conf", "syslog-ng/central.conf", "systemd/tarnwheel-follow@.service"):
        with open(os.path.join(examples, name), encoding="utf-8") as file:
            if shown.get(name) != file.read():
                fail(f"docs/central-store.md does not show examples/{name} as it is")


def main(reader, writer, examples, work):
    check_docs(examples)
    if shutil.which("syslog-ng") is None:
        fail("syslog-ng is not installed (Debian package syslog-ng-core; tools/setup.sh installs it)")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    random.seed(os.getpid() ^ int(time.time()))
    check_unit(examples, reader, work)
    make_tls(f"{work}/tls")
    log, state, store_dir = f"{work}/app.log", f"{work}/follower.state", f"{work}/store"
    central = edge = producer = None
    try:
        # A port of its own; should another take it first, another one.
        for attempt in range(5):
            port = free_port()
            central = syslog_ng(work, "central", with_defines(
                os.path.join(examples, "syslog-ng", "central.conf"),
                {"store_dir": store_dir, "listen_ip": "127.0.0.1", "listen_port": port, "tls_dir": f"{work}/tls"}))
            wait_for(lambda: accepts(port) or central.poll() is not None, "the central syslog-ng listening")
            if central.poll() is None:
                break
        else:
            fail("the central syslog-ng did not start; see " + f"{work}/central.out")
        edge = syslog_ng(work, "edge", with_defines(
            os.path.join(examples, "syslog-ng", "edge.conf"),
            {"tarnwheel_read": reader, "tarnwheel_log": log, "tarnwheel_state": state, "tarnwheel_name": "ship",
             "central_host": "127.0.0.1", "central_port": port, "tls_dir": f"{work}/tls"}))
        producer = subprocess.Popen([writer], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                    preexec_fn=end_with_us)
        store = Store(f"{store_dir}/*/ship.log")
        daemons = (central, edge, producer)

        batches = LINES // BATCH
        kill_at = set(random.sample(range(1, batches), KILLS))
        kills = 0
        start = time.monotonic()
        for batch in range(batches):
            first = batch * BATCH
            # Held back while the store is behind: the follower keeps up.
            wait_for(lambda: store.holds(first - LAG - 1), f"line {first - LAG - 1} in the store", daemons)
            producer.stdin.write(f"log {log} {first} {first + BATCH}\n")
            producer.stdin.flush()
            if batch in kill_at:
                # Somewhere in the middle of the writer's batch or the
                # follower's printing of the last one.
                time.sleep(random.uniform(0, 0.05))
                pid = follower_of(edge)
                if pid is not None:
                    os.kill(pid, signal.SIGKILL)
                    kills += 1
            if producer.stdout.readline().strip() != f"logged {first + BATCH}":
                fail(f"the writer stopped at batch {batch}")
        wait_for(lambda: store.holds(LINES - 1), "the last line in the store", daemons)
        seconds = time.monotonic() - start
    finally:
        if producer is not None:
            producer.stdin.close()
            producer.wait()
        stop(edge)
        stop(central)
    store.take()
    if producer.returncode != 0:
        fail(f"the writer failed with {producer.returncode}")

    counts = [0] * LINES
    notes, strange, order = [], [], []
    for line in store.lines:
        if line.startswith("tarnwheel-read: "):
            notes.append(line)
            continue
        match = re.fullmatch(r"line (\d{8}) [a-z]+", line)
        n = int(match.group(1)) if match else -1
        if match is None or n >= LINES or ship_line(n) != line + "\n":
            strange.append(line)
            continue
        counts[n] += 1
        order.append(n)
    if store.rest:
        strange.append(store.rest.decode("utf-8", "replace"))
    lost = [n for n in range(LINES) if counts[n] == 0]
    loss_notes = [note for note in notes if re.search(r"overwr|left out|not printed", note)]
    other_notes = [note for note in notes if note not in loss_notes and "to appear" not in note]

    # Printed again: every stretch where the numbers go back, after a kill.
    stretches, highest, size = [], -1, 0
    for n in order:
        if n <= highest:
            size += len(ship_line(n))
        else:
            if size:
                stretches.append(size)
            size = 0
            highest = n
    if size:
        stretches.append(size)
    twice = sum(count - 1 for count in counts if count > 1)
    total = sum(len(ship_line(n)) for n in range(LINES))
    print(f"ship: {LINES} lines ({total} bytes through a log of 1 MiB) in {seconds:.1f} s, {kills} kills; "
          f"{twice} lines printed again in {len(stretches)} stretches (largest {max(stretches, default=0)} bytes); "
          f"{len(lost)} lost, {len(loss_notes)} loss notes", flush=True)
    for note in notes:
        print("  " + note)
    if strange:
        fail(f"{len(strange)} lines came changed or cut, the first: {strange[0]!r}")
    if other_notes:
        fail(f"the follower said what the test does not expect: {other_notes[0]}")
    if lost and not loss_notes:
        fail(f"{len(lost)} lines are missing (the first {lost[0]}) and no loss was said")
    # Killed again before it wrote its state, a follower prints the same
    # stretch once more: a line may come once for each kill, no more.
    if any(count - 1 > kills for count in counts):
        fail("a line came more often than the follower was killed")
    if len(stretches) > kills or any(size > PIECE for size in stretches):
        fail(f"printed again beyond the bound: {len(stretches)} stretches for {kills} kills, "
             f"the largest {max(stretches)} bytes")


if __name__ == "__main__":
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    main(*[os.path.abspath(argument) for argument in sys.argv[1:]])
