#!/usr/bin/env python3
"""Two clean builds of one commit give the same release, byte for byte.

  reproducible.py SOURCE WORK

takes the commit of SOURCE (with the changes to its tracked files, where it
has any: `git stash create`), clones it twice under WORK, into folders of
different names and depths, each under another umask (022 and 002), time
zone and locale, the second as another user (nobody, when the test runs
as root), and without SOURCE_DATE_EPOCH; builds each the way
docs/packaging.md tells (the packages of the native tree and of the two
Windows trees, the wheel among them) and holds every release artefact and
both Tarnwheel.dll of the one to those of the other. Where two differ, it
says what in them differs: for an archive, which members, and in which of
name, mode, owner, time and content.
"""

import hashlib
import io
import os
import pwd
import shutil
import stat
import sys
import tarfile
import zipfile

import support
from support import fail, run

# Each build with what sets it apart from the other. Zones far from UTC on
# both sides, so that a local time anywhere in the output shows.
BUILDS = [
    {"folder": "one", "umask": 0o022, "TZ": "Pacific/Kiritimati", "LC_ALL": "C"},
    {"folder": "second/build-of-the-same-commit", "umask": 0o002, "TZ": "America/St_Johns",
     "LC_ALL": "C.UTF-8", "user": "nobody"},
]

# The trees each build makes, with its options (paths relative to the clone).
TREES = {
    "native": [],
    "win32": ["-DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake"],
    "win64": ["-DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake"],
}


def build(source, commit, work, setting):
    clone = os.path.join(work, setting["folder"])
    shutil.rmtree(os.path.join(work, setting["folder"].split("/")[0]), ignore_errors=True)
    os.makedirs(os.path.dirname(clone), exist_ok=True)
    env = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
    env.update(TZ=setting["TZ"], LC_ALL=setting["LC_ALL"])
    umask = setting["umask"]
    # Another user, where the test may become one.
    user = pwd.getpwnam(setting["user"]) if "user" in setting and os.geteuid() == 0 else None
    print(f"build in {clone}: umask {umask:03o}, TZ={env['TZ']}, LC_ALL={env['LC_ALL']}, "
          f"user {user.pw_name if user else pwd.getpwuid(os.geteuid()).pw_name}", flush=True)

    def sh(command, cwd=None, as_user=True):
        def start():
            os.umask(umask)
            if user and as_user:
                os.setgroups([])
                os.setgid(user.pw_gid)
                os.setuid(user.pw_uid)
        run(command, cwd=cwd, env=env, preexec_fn=start)

    if user and not enterable(os.path.dirname(clone), user):
        print(f"{user.pw_name} may not enter {os.path.dirname(clone)}: this build too runs as "
              f"{pwd.getpwuid(os.geteuid()).pw_name}", flush=True)
        user = None
    # The clone holds every object of its own (the source's may be out of
    # the other user's reach), and is the user's.
    sh(["git", "clone", "-q", "--shared", "--no-checkout", source, clone], as_user=False)
    sh(["git", "-C", clone, "checkout", "-q", "--detach", commit], as_user=False)
    sh(["git", "-C", clone, "repack", "-q", "-a", "-d"], as_user=False)
    os.remove(os.path.join(clone, ".git", "objects", "info", "alternates"))
    if user:
        env["HOME"] = clone
        for directory in (os.path.dirname(clone), clone):
            os.chown(directory, user.pw_uid, user.pw_gid)
        sh(["chown", "-R", f"{user.pw_uid}:{user.pw_gid}", clone], as_user=False)
    jobs = str(min(8, os.cpu_count() or 2))
    artefacts = {}
    for tree, options in TREES.items():
        folder = "build" if tree == "native" else f"build-{tree}"
        sh(["cmake", "-S", ".", "-B", folder, *options], cwd=clone)
        sh(["cmake", "--build", folder, "-j", jobs, "--target", "package"], cwd=clone)
        packages = os.path.join(clone, folder, "packages")
        for name in sorted(os.listdir(packages)):
            if os.path.isfile(os.path.join(packages, name)):
                artefacts[f"{tree}/{name}"] = os.path.join(packages, name)
        if tree != "native":
            artefacts[f"{tree}/Tarnwheel.dll"] = os.path.join(clone, folder, "bin", "Tarnwheel.dll")
    return artefacts


def enterable(directory, user):
    """Whether USER may reach into DIRECTORY (and every folder above it)."""
    while True:
        mode = os.stat(directory)
        if not (mode.st_mode & stat.S_IXOTH or (mode.st_uid == user.pw_uid and mode.st_mode & stat.S_IXUSR)):
            return False
        if directory == os.path.dirname(directory):
            return True
        directory = os.path.dirname(directory)


# What differs inside two archives, member by member.

def tar_members(data):
    members = {}
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        for index, member in enumerate(archive.getmembers()):
            content = archive.extractfile(member).read() if member.isfile() else member.linkname.encode()
            members[member.name] = (("position", index), ("mode", oct(member.mode)),
                                    ("owner", f"{member.uid}:{member.gid} {member.uname}:{member.gname}"),
                                    ("time", member.mtime), ("content", hashlib.sha256(content).hexdigest()))
    return members


def zip_members(data):
    members = {}
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        for index, info in enumerate(archive.infolist()):
            members[info.filename] = (("position", index), ("mode", oct(info.external_attr >> 16)),
                                      ("time", info.date_time), ("extra", info.extra.hex()),
                                      ("content", hashlib.sha256(archive.read(info)).hexdigest()))
    return members


def ar_members(data):
    """The members of a .deb (an ar archive): control and data archives."""
    members, offset = {}, 8
    while offset < len(data):
        header = data[offset:offset + 60]
        name = header[:16].decode().strip().rstrip("/")
        size = int(header[48:58])
        body = data[offset + 60:offset + 60 + size]
        members[name] = (("time", header[16:28].strip()), ("owner", header[28:40].split()),
                         ("mode", header[40:48].strip()), ("content", hashlib.sha256(body).hexdigest()))
        if name.endswith((".tar.gz", ".tar.xz", ".tar.zst", ".tar")):
            members[name] += (("inside", body),)
        offset += 60 + size + (size & 1)
    return members


def member_differences(name, one, other):
    """Lines that say how two archives' members differ."""
    lines = []
    for member in sorted(set(one) | set(other)):
        if member not in one or member not in other:
            lines.append(f"  {member}: only in the {'first' if member in one else 'second'} build")
            continue
        first, second = dict(one[member]), dict(other[member])
        inner = first.pop("inside", None), second.pop("inside", None)
        for field in first:
            if first[field] != second[field]:
                lines.append(f"  {member}: {field} {first[field]} / {second[field]}")
        if inner[0] is not None and inner[0] != inner[1]:
            lines += ["  " + line for line in member_differences(member, tar_members(inner[0]),
                                                                 tar_members(inner[1]))]
    return lines


def differences(name, one, other):
    if name.endswith((".zip", ".whl")):
        return member_differences(name, zip_members(one), zip_members(other))
    if name.endswith(".tar.gz"):
        return member_differences(name, tar_members(one), tar_members(other))
    if name.endswith(".deb"):
        return member_differences(name, ar_members(one), ar_members(other))
    first = next(i for i in range(min(len(one), len(other)) + 1)
                 if i == min(len(one), len(other)) or one[i] != other[i])
    return [f"  {len(one)} and {len(other)} bytes, the first difference at offset {first:#x}"]


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    source, work = (os.path.abspath(path) for path in argv)
    commit = support.commit_of(source)
    os.makedirs(work, exist_ok=True)
    made = [build(source, commit, work, setting) for setting in BUILDS]
    support.expect_equal("the artefacts each build made", sorted(made[0]), sorted(made[1]))
    report = []
    for name in sorted(made[0]):
        with open(made[0][name], "rb") as file:
            one = file.read()
        with open(made[1][name], "rb") as file:
            other = file.read()
        if one != other:
            report.append(f"{name} differs:")
            report += differences(name, one, other)
    if report:
        fail("the two builds differ:\n" + "\n".join(report))
    print(f"the two builds agree on {len(made[0])} artefacts: {', '.join(sorted(made[0]))}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
