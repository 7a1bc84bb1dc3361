#!/usr/bin/env python3
"""The README's Install on a fresh Debian 12, with nothing but what it lists.

  fresh.py SOURCE README WORK VERSION

makes a minimal Debian 12 root in WORK/root (debootstrap --variant=minbase,
from the mirror of TARNWHEEL_DEBIAN_MIRROR, by default deb.debian.org),
puts the commit of SOURCE there (`git stash create`, as reproducible.py
takes it) and runs in it, as root, the README's two command blocks of a
Linux install as they stand, but for `sudo`:
  - debian/sources: the packages it names, then the build from the
    sources and its install;
  - debian/packages: the packages it adds, the packages' build, the
    install of the four .deb packages and their removal.
apt installs no recommended package there, so that what the README names
must be all that is needed, and answers its questions with yes. Then the
test checks what the build made: the four .deb packages, the .tar.gz with
the .NET assembly, the wheel, and the SHA256SUMS of them all; while the
packages were installed, tarnwheel-read ran and the man page's
documentation was in place.

Skipped where debootstrap cannot run: not root, no debootstrap, or no
mirror reachable.
"""

import os
import shlex
import shutil
import subprocess
import sys
import tarfile
import urllib.request

import support
from support import fail, run, skip

SUITE = "bookworm"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def steps(readme, version):
    """The shell script run in the root: each README command, then the
    checks of what it did."""
    blocks = support.commands(readme)
    lines = ["set -e", "cd /src", "apt-get update -q"]
    for name in ("debian/sources", "debian/packages"):
        if name not in blocks:
            fail(f"{readme} marks no commands {name}")
        for command in blocks[name]:
            if command.startswith("sudo "):
                command = command[len("sudo "):]
            lines.append(f"echo {shlex.quote('+ ' + command)}")
            lines.append(command)
            if name == "debian/sources" and "--install" in command:
                lines.append("/usr/local/bin/tarnwheel-read --version")
            if command.startswith("apt install"):
                lines += ["/usr/bin/tarnwheel-read --version",
                          "test -f /usr/share/doc/tarnwheel/docs/reader.md",
                          "zcat /usr/share/man/man1/tarnwheel-read.1.gz | grep -q tarnwheel"]
    return "\n".join(lines) + "\n"


def check_packages(packages, version):
    made = sorted(os.listdir(packages))
    expected = sorted([support.deb_name(name, version, "amd64") for name in support.PACKAGES.values()] +
                      [f"Tarnwheel-{version}-linux-x86_64.tar.gz", support.wheel_name(version), "SHA256SUMS"])
    support.expect_equal("what the build made in build/packages", expected,
                         [name for name in made if name != "_CPack_Packages"])
    run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=packages)
    with tarfile.open(os.path.join(packages, f"Tarnwheel-{version}-linux-x86_64.tar.gz")) as archive:
        names = archive.getnames()
    for name in support.DOTNET_FILES:
        if f"Tarnwheel-{version}-linux-x86_64/{name}" not in names:
            fail(f"the .tar.gz holds no {name}")


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    source, readme, work = (os.path.abspath(path) for path in argv[:3])
    version = argv[3]
    if os.geteuid() != 0:
        skip("not root: debootstrap and chroot need root")
    debootstrap = support.need_tool("debootstrap", "debootstrap")
    support.need_tool("unshare", "util-linux")
    mirror = os.environ.get("TARNWHEEL_DEBIAN_MIRROR", "http://deb.debian.org/debian")
    try:
        with urllib.request.urlopen(f"{mirror}/dists/{SUITE}/Release", timeout=30) as answer:
            answer.read(1)
    except OSError as error:
        skip(f"no Debian mirror reachable at {mirror} ({error}); TARNWHEEL_DEBIAN_MIRROR names another")

    root = os.path.join(work, "root")
    support.fresh_directory(work)
    run([debootstrap, "--variant=minbase", SUITE, root, mirror])

    # The sources as a user has them, without anything of this tree's.
    commit = support.commit_of(source)
    os.makedirs(os.path.join(root, "src"))
    archive = run(["git", "-C", source, "archive", "--format=tar", commit], stdout=subprocess.PIPE)
    run(["tar", "-x", "-C", os.path.join(root, "src")], input=archive)
    with open(os.path.join(root, "etc/apt/apt.conf.d/99tarnwheel-test"), "w", encoding="ascii") as config:
        config.write('APT::Get::Assume-Yes "true";\nAPT::Install-Recommends "false";\n')
    with open(os.path.join(root, "steps.sh"), "w", encoding="utf-8") as script:
        script.write(steps(readme, version))

    # /proc in the root, mounted in a mount namespace of the test's own, so
    # that it goes when the test does.
    run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
         'mount -t proc proc "$1/proc" && exec chroot "$1" /usr/bin/env -i PATH="$2" HOME=/root '
         'LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive sh /steps.sh', "sh", root, PATH])
    check_packages(os.path.join(root, "src", "build", "packages"), version)
    shutil.rmtree(root)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
