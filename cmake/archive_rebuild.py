#!/usr/bin/env python3
"""archive_rebuild.py EPOCH ARCHIVE...: writes each .tar.gz or .zip that CPack
made again, in place, as the same files with nothing of the build's own:
members in the order of their names, owned by root, with the time EPOCH
(seconds since 1970; in a zip as UTC, and not before 1980, the first time a
zip can hold) and modes that no umask changed (directories and executables
755, other files 644, links 777). CPack takes the owner of each file from
the disk and writes a zip's times as local time.
"""

import gzip
import io
import stat
import sys
import tarfile
import time
import zipfile


def normal_mode(mode):
    if stat.S_ISLNK(mode):
        return 0o777
    if stat.S_ISDIR(mode) or mode & 0o111:
        return 0o755
    return 0o644


def rebuild_tar_gz(path, epoch):
    out = io.BytesIO()
    with tarfile.open(path, "r:gz") as old, \
            gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=epoch, compresslevel=9) as packed, \
            tarfile.open(fileobj=packed, mode="w", format=tarfile.PAX_FORMAT) as new:
        for member in sorted(old.getmembers(), key=lambda member: member.name):
            kind = stat.S_IFDIR if member.isdir() else stat.S_IFLNK if member.issym() else stat.S_IFREG
            member.mode = normal_mode(kind | member.mode) & 0o7777
            member.uid = member.gid = 0
            member.uname = member.gname = "root"
            member.mtime = epoch
            member.pax_headers = {}
            new.addfile(member, old.extractfile(member) if member.isfile() else None)
    with open(path, "wb") as file:
        file.write(out.getvalue())


def rebuild_zip(path, epoch):
    stamp = max((1980, 1, 1, 0, 0, 0), time.gmtime(epoch)[:6])
    out = io.BytesIO()
    with zipfile.ZipFile(path) as old, zipfile.ZipFile(out, "w") as new:
        for info in sorted(old.infolist(), key=lambda info: info.filename):
            member = zipfile.ZipInfo(info.filename, date_time=stamp)
            member.create_system = 3   # Unix, whose modes these are
            mode = info.external_attr >> 16 or (stat.S_IFDIR if info.is_dir() else stat.S_IFREG)
            kind = stat.S_IFMT(mode) or (stat.S_IFDIR if info.is_dir() else stat.S_IFREG)
            member.external_attr = ((kind | normal_mode(mode)) << 16) | (0x10 if info.is_dir() else 0)
            member.compress_type = zipfile.ZIP_STORED if info.is_dir() else zipfile.ZIP_DEFLATED
            new.writestr(member, old.read(info))
    with open(path, "wb") as file:
        file.write(out.getvalue())


def main(argv):
    if len(argv) < 2 or not argv[0].isdigit():
        sys.exit(__doc__)
    epoch = int(argv[0])
    for path in argv[1:]:
        if path.endswith(".tar.gz"):
            rebuild_tar_gz(path, epoch)
        elif path.endswith(".zip"):
            rebuild_zip(path, epoch)
        else:
            sys.exit(f"archive_rebuild.py: {path} is no .tar.gz or .zip")


if __name__ == "__main__":
    main(sys.argv[1:])
