#!/usr/bin/env python3
"""The Linux library as users take it: built the default way, installed,
packaged, and used from the installed files alone.

  linux.py stage SOURCE README STAGE VERSION
      configures SOURCE as a user would, with no options, builds it in
      STAGE/build, installs it into STAGE/prefix and makes the packages;
      checks the installed files, the library's SONAME, NODELETE flag and
      exports, what pkg-config says, the man page, the contents of the
      .tar.gz and of each .deb, their control files, lintian's verdict on
      them, the wheel and the SHA256SUMS beside them; and that the
      documented removal of an install (linux/uninstall.sh of
      docs/packaging.md) leaves nothing of it.
  linux.py wheel SOURCE STAGE WORK VERSION
      copies bindings/python of SOURCE alone into WORK, makes its wheel
      there with pip, with the time stamps of the staged build's, and holds
      it to the wheel among the staged packages, byte for byte.
  linux.py example NAME README STAGE WORK
      builds and runs the README's example NAME (c: through pkg-config;
      cmake: through find_package; python: ctypes; csharp: Mono; pascal:
      Free Pascal; and the bindings' python-logging, spdlog,
      dotnet-listener and dotnet-config) in WORK against the library
      installed in STAGE/prefix, and reads the log it left with the
      installed reader.
  linux.py deb README STAGE WORK VERSION
      installs the four .deb packages (as root), checks what they
      installed, runs the C, CMake, Python, spdlog, C# and Pascal examples
      against the system's copy, and removes them again, whatever happened.

The library directory below the prefix is the staged tree's: on a Debian
system lib/x86_64-linux-gnu.
"""

import calendar
import fcntl
import gzip
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

import support
from support import fail, run, skip

# The source tree, whose docs/ the packages carry.
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

from support import DOTNET_FILES, PACKAGES, wheel_name

# lintian's warnings that are left, each explained in docs/packaging.md.
LINTIAN_EXPLAINED = ["copyright-without-copyright-notice"]


def component_files(version, libdir):
    """What an install puts under its prefix, relative to it, by component."""
    major = version.split(".")[0]
    docs = ["share/doc/tarnwheel/" + name for name in support.doc_files(SOURCE)]
    return {
        "runtime": [f"{libdir}/libtarnwheel.so.{major}", f"{libdir}/libtarnwheel.so.{version}"],
        "development": [
            "include/Tarnwheel.h",
            "include/tarnwheel/spdlog_sink.h",
            f"{libdir}/cmake/Tarnwheel/TarnwheelConfig.cmake",
            f"{libdir}/cmake/Tarnwheel/TarnwheelConfigVersion.cmake",
            f"{libdir}/cmake/Tarnwheel/TarnwheelTargets-release.cmake",
            f"{libdir}/cmake/Tarnwheel/TarnwheelTargets.cmake",
            f"{libdir}/libtarnwheel.so",
            f"{libdir}/pkgconfig/tarnwheel.pc",
        ],
        "tools": ["bin/tarnwheel-read", "share/man/man1/tarnwheel-read.1.gz"],
        "documentation": ["share/doc/tarnwheel/LICENSE", "share/doc/tarnwheel/README.md", *docs],
        "dotnet": DOTNET_FILES if shutil.which("mcs") else [],
    }


def installed_files(version, libdir):
    return sorted(name for files in component_files(version, libdir).values() for name in files)


def deb_files(component, version, libdir):
    """The files of one .deb, relative to /usr: its component's and the
    Debian copyright and changelog."""
    doc = f"share/doc/{PACKAGES[component]}/"
    return sorted(component_files(version, libdir)[component] + [doc + "changelog.gz", doc + "copyright"])


def files_under(root):
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(found)


def archive_files(archive, top):
    """The files of a tar archive, relative to its top folder TOP."""
    return sorted(os.path.relpath(member.name, top) for member in archive.getmembers()
                  if not member.isdir() and os.path.normpath(member.name).startswith(top + "/"))


def deb_contents(deb_file):
    return run(["dpkg-deb", "--fsys-tarfile", deb_file], stdout=subprocess.PIPE)


def package(tree, suffix):
    directory = os.path.join(tree, "packages")
    found = [name for name in os.listdir(directory) if name.endswith(suffix)]
    if len(found) != 1:
        fail(f"expected one {suffix} in {directory}, found {found}")
    return os.path.join(directory, found[0])


def debs(tree, version):
    """The .deb file of each component, by component."""
    architecture = run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE).decode().strip()
    return {component: package(tree, support.deb_name(name, version, architecture))
            for component, name in PACKAGES.items()}


def check_library(prefix, version, libdir):
    major = version.split(".")[0]
    library = os.path.join(prefix, libdir, f"libtarnwheel.so.{version}")
    for link, target in ((f"libtarnwheel.so.{major}", f"libtarnwheel.so.{version}"),
                         ("libtarnwheel.so", f"libtarnwheel.so.{major}")):
        support.expect_equal(f"where {libdir}/{link} points", target,
                             os.readlink(os.path.join(prefix, libdir, link)))
    dynamic = run(["readelf", "-d", "-W", library], stdout=subprocess.PIPE).decode()
    if f"Library soname: [libtarnwheel.so.{major}]" not in dynamic:
        fail(f"{library} lacks the SONAME libtarnwheel.so.{major}:\n{dynamic}")
    # Its fault handler must outlive a dlclose.
    if "NODELETE" not in dynamic:
        fail(f"{library} is not linked -z nodelete:\n{dynamic}")
    if "asan" in dynamic or "ubsan" in dynamic:
        fail(f"{library} needs a sanitizer runtime: the default build must not:\n{dynamic}")
    exports = run(["nm", "-D", "--defined-only", "--format=just-symbols", library],
                  stdout=subprocess.PIPE).decode().split()
    support.expect_equal(f"what {library} exports", ["LogDataToDisk"], exports)


def check_man_page(prefix, version, libdir):
    with gzip.open(os.path.join(prefix, "share/man/man1/tarnwheel-read.1.gz"), "rt", encoding="utf-8") as man:
        page = man.read()
    for needed in (".TH TARNWHEEL\\-READ 1", f"Tarnwheel {version}", "\\-\\-follow"):
        if needed not in page:
            fail(f"the man page lacks {needed!r}")
    # What SEE ALSO points to is in the package it names.
    see_also = page.split(".SH SEE ALSO", 1)[-1].replace("\\-", "-")
    named = re.findall(r"/usr/(share/doc/\S+?)[\s,.]*$", see_also, re.MULTILINE)
    if not named or "tarnwheel-doc" not in see_also:
        fail(f"the man page's SEE ALSO names no file of tarnwheel-doc:{see_also}")
    for name in named:
        if name not in deb_files("documentation", version, libdir):
            fail(f"the man page points to /usr/{name}, which tarnwheel-doc does not hold")


def pkg_config(prefix, libdir, *what):
    env = dict(os.environ)
    if prefix:
        env["PKG_CONFIG_PATH"] = os.path.join(prefix, libdir, "pkgconfig")
    return run(["pkg-config", *what, "tarnwheel"], env=env, stdout=subprocess.PIPE).decode().split()


def control_file(deb_file, name):
    """A file of the .deb's control archive, or None."""
    result = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb_file], stdout=subprocess.PIPE, check=True)
    with tarfile.open(fileobj=io.BytesIO(result.stdout)) as archive:
        for member in archive.getmembers():
            if os.path.basename(member.name) == name and member.isfile():
                return archive.extractfile(member).read().decode()
    return None


def check_debs(tree, version, libdir):
    files = debs(tree, version)
    for component, deb_file in files.items():
        with tarfile.open(fileobj=io.BytesIO(deb_contents(deb_file))) as archive:
            support.expect_equal(f"the files of {os.path.basename(deb_file)}",
                                 deb_files(component, version, libdir), archive_files(archive, "usr"))
    field = lambda component, name: run(["dpkg-deb", "--field", files[component], name],
                                        stdout=subprocess.PIPE).decode().strip()
    support.expect_equal("what libtarnwheel-dev depends on", f"libtarnwheel5 (= {version})",
                         field("development", "Depends"))
    # On Linux the lock is the file's own: no name.
    for component in files:
        if "named after the file" in field(component, "Description"):
            fail(f"{PACKAGES[component]} says its lock is named after the file:\n{field(component, 'Description')}")
    for component, needed in (("runtime", "libc6"), ("tools", "libstdc++6")):
        if needed not in field(component, "Depends"):
            fail(f"{PACKAGES[component]} does not depend on {needed}: {field(component, 'Depends')!r}")
    major = version.split(".")[0]
    support.expect_equal("the shlibs of libtarnwheel5", f"libtarnwheel {major} libtarnwheel5 (>= {version})\n",
                         control_file(files["runtime"], "shlibs"))
    # ldconfig runs by the trigger, not from maintainer scripts.
    support.expect_equal("the triggers of libtarnwheel5", "activate-noawait ldconfig\n",
                         control_file(files["runtime"], "triggers"))
    for script in ("postinst", "postrm"):
        if control_file(files["runtime"], script) is not None:
            fail(f"libtarnwheel5 has a {script}")

    lintian = support.need_tool("lintian", "lintian")
    run([lintian, "--fail-on", "error,warning", "--suppress-tags", ",".join(LINTIAN_EXPLAINED),
         *files.values()])


def check_checksums(tree):
    directory = os.path.join(tree, "packages")
    with open(os.path.join(directory, "SHA256SUMS"), encoding="ascii") as sums:
        listed = sorted(line.split("  ", 1)[1] for line in sums.read().splitlines())
    made = sorted(name for name in os.listdir(directory) if name.endswith((".deb", ".tar.gz", ".whl")))
    support.expect_equal("the packages SHA256SUMS lists", made, listed)
    run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=directory)


def library_directory(staging):
    """CMAKE_INSTALL_LIBDIR of the staged tree."""
    with open(os.path.join(staging, "build", "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith("CMAKE_INSTALL_LIBDIR:"):
                return line.split("=", 1)[1].strip()
    fail(f"no CMAKE_INSTALL_LIBDIR in {staging}/build/CMakeCache.txt")


def stage(source, readme, staging, version):
    tree = os.path.join(staging, "build")
    prefix = os.path.join(staging, "prefix")
    support.fresh_directory(prefix)
    shutil.rmtree(tree, ignore_errors=True)
    run(["cmake", "-S", source, "-B", tree])
    libdir = library_directory(staging)
    run(["cmake", "--build", tree, "-j", str(os.cpu_count() or 2)])
    # What a user's build makes: the product, no tests or benchmarks.
    for test_program in ("tests/ReaderTest", "tests/NativeCallTest", "bench/native/NativeBench"):
        if os.path.exists(os.path.join(tree, test_program)):
            fail(f"the default build made {test_program}")
    run(["cmake", "--install", tree, "--prefix", prefix])
    shutil.rmtree(os.path.join(tree, "packages"), ignore_errors=True)
    run(["cmake", "--build", tree, "--target", "package"])

    expected = installed_files(version, libdir)
    support.expect_equal(f"the files installed into {prefix}", expected, files_under(prefix))
    check_library(prefix, version, libdir)
    check_man_page(prefix, version, libdir)
    # The prefix the install was given, which pkg-config omits where it is
    # a system directory.
    support.expect_equal("pkg-config --cflags --libs tarnwheel",
                         [f"-I{prefix}/include", f"-L{prefix}/{libdir}", "-ltarnwheel"],
                         pkg_config(prefix, libdir, "--cflags", "--libs"))

    tgz = package(tree, ".tar.gz")
    top = os.path.basename(tgz)[:-len(".tar.gz")]
    with tarfile.open(tgz) as archive:
        support.expect_equal("the files of the .tar.gz", expected, archive_files(archive, top))
        # Unpacked anywhere, its pkg-config file finds it where it lies.
        unpacked = os.path.join(staging, "unpacked")
        support.fresh_directory(unpacked)
        archive.extractall(unpacked)
    moved = os.path.join(unpacked, top)
    support.expect_equal("pkg-config --cflags of the unpacked .tar.gz",
                         [f"-I{moved}/{libdir}/pkgconfig/../../../include"],
                         pkg_config(moved, libdir, "--cflags"))
    check_debs(tree, version, libdir)
    check_checksums(tree)

    # The documented removal of an install, run as it stands beside the
    # tree, from a prefix that holds a file of other software: it takes out
    # the install's files and its own directories, and nothing else.
    removal = os.path.join(staging, "removal")
    support.fresh_directory(removal)
    os.makedirs(os.path.join(removal, "include"))
    with open(os.path.join(removal, "include", "other.h"), "w", encoding="ascii"):
        pass
    run(["cmake", "--install", tree, "--prefix", removal])
    paths = support.write_examples(readme, ["linux/uninstall.sh"], os.path.join(staging, "uninstall"))
    run(["sh", paths["linux/uninstall.sh"]], cwd=staging)
    support.expect_equal(f"the files left in {removal} after the removal", ["include/other.h"],
                         files_under(removal))
    support.expect_equal(f"the directories left in {removal} after the removal",
                         shared_directories(libdir), directories_under(removal))


def shared_directories(libdir):
    """The directories of a prefix that other software shares, which the
    removal of an install leaves (docs/packaging.md lists them)."""
    found = {"lib/cli"}
    for directory in ("bin", "include", f"{libdir}/cmake", f"{libdir}/pkgconfig", "share/doc", "share/man/man1"):
        found.add(directory)
    for directory in list(found):
        while "/" in directory:
            directory = os.path.dirname(directory)
            found.add(directory)
    return sorted(found)


def directories_under(root):
    return sorted(os.path.relpath(os.path.join(directory, name), root)
                  for directory, names, _ in os.walk(root) for name in names)


def wheel(source, staging, work, version):
    """bindings/python alone makes the same wheel as the release's."""
    released = package(os.path.join(staging, "build"), wheel_name(version))
    with zipfile.ZipFile(released) as archive:
        names = archive.namelist()
        for name in ("tarnwheel/__init__.py", f"tarnwheel-{version}.dist-info/METADATA",
                     f"tarnwheel-{version}.dist-info/LICENSE"):
            if name not in names:
                fail(f"{released} lacks {name}: {names}")
        if f"\nVersion: {version}\n" not in archive.read(f"tarnwheel-{version}.dist-info/METADATA").decode():
            fail(f"the METADATA of {released} does not give the version {version}")
        stamp = archive.infolist()[0].date_time
    support.fresh_directory(work)
    alone = os.path.join(work, "python")
    shutil.copytree(os.path.join(source, "bindings", "python"), alone,
                    ignore=shutil.ignore_patterns("__pycache__"))
    venv = os.path.join(work, "venv")
    run(["/usr/bin/python3", "-m", "venv", venv])
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(calendar.timegm(stamp + (0, 0, 0))))
    made = os.path.join(work, "made")
    run([os.path.join(venv, "bin", "pip"), "wheel", "--disable-pip-version-check", "-q", "--no-deps",
         "-w", made, alone], env=env)
    with open(released, "rb") as one, open(os.path.join(made, wheel_name(version)), "rb") as other:
        if one.read() != other.read():
            fail(f"the wheel made from bindings/python alone is not the same as {released}")


# The examples, each built and run in WORK by the commands the README gives
# beside it, as they stand there; PREFIX None means the system's copy, found
# without any help. For a staging prefix the commands find it the way the
# README tells a user of a prefix of their own: pkg-config and CMake through
# their search paths, the loader through LD_LIBRARY_PATH, Free Pascal's
# linker through -Fl (here in an fpc.cfg of WORK, which fpc reads first).

# The library directory below the staging prefix.
LIBDIR = "lib"


def example_environment(prefix, work, loader=True):
    env = dict(os.environ)
    if prefix:
        env["PKG_CONFIG_PATH"] = os.path.join(prefix, LIBDIR, "pkgconfig")
        env["CMAKE_PREFIX_PATH"] = prefix
        if loader:
            env["LD_LIBRARY_PATH"] = os.path.join(prefix, LIBDIR)
        with open(os.path.join(work, "fpc.cfg"), "w", encoding="utf-8") as config:
            config.write(f"#INCLUDE /etc/fpc.cfg\n-Fl{os.path.join(prefix, LIBDIR)}\n")
    return env


def run_example(readme, prefix, work, names, loader=True, before=None):
    """Writes the examples NAMES into WORK and runs the commands marked for
    the first of them; BEFORE(work) puts beside them what a user would have
    fetched."""
    support.write_examples(readme, names, work)
    commands = support.commands(readme).get(names[0])
    if not commands:
        fail(f"{readme}: no commands marked for {names[0]}")
    if before:
        before(work)
    env = example_environment(prefix, work, loader)
    for command in commands:
        run(["sh", "-c", command], cwd=work, env=env)


def example_c(readme, prefix, work):
    run_example(readme, prefix, work, ["linux/app.c"])


def example_cmake(readme, prefix, work):
    # No LD_LIBRARY_PATH: the imported target must bring the library along.
    run_example(readme, prefix, work, ["linux/CMakeLists.txt", "linux/app.c"], loader=False)


def example_python(readme, prefix, work):
    run_example(readme, prefix, work, ["python/app.py"])


def example_csharp(readme, prefix, work):
    support.need_tool("mcs", "mono-mcs")
    support.need_tool("mono", "mono-runtime")
    run_example(readme, prefix, work, ["csharp/App.cs", "csharp/App.exe.config"])


def example_pascal(readme, prefix, work):
    support.need_tool("fpc", "fpc")
    run_example(readme, prefix, work, ["pascal/app.pas"])


# The bindings' examples: the release's wheel installed by pip into a
# virtual environment of Debian's python3, the spdlog sink through the
# CMake package, and the .NET assembly of the staged install (lib/cli, as
# the .tar.gz has it), with its dllmap, run by Mono.

def staged_wheel(work):
    """The wheel among the staged packages, beside the example."""
    shutil.copy(package(os.path.join(STAGING, "build"), ".whl"), work)


def example_python_logging(readme, prefix, work):
    # Debian's python3 for the virtual environment, as the README says.
    run_example(readme, prefix, work, ["python/handler.py"], before=staged_wheel)


def example_spdlog(readme, prefix, work):
    run_example(readme, prefix, work, ["spdlog/app.cpp", "spdlog/CMakeLists.txt"], loader=False)


def staged_assembly(work):
    support.need_tool("mcs", "mono-mcs")
    support.need_tool("mono", "mono-runtime")
    for name in DOTNET_FILES:
        shutil.copy(os.path.join(STAGING, "prefix", name), work)


def example_dotnet_listener(readme, prefix, work):
    run_example(readme, prefix, work, ["csharp/Listener.cs"], before=staged_assembly)


def example_dotnet_config(readme, prefix, work):
    run_example(readme, prefix, work, ["csharp/Configured.cs", "csharp/Configured.exe.config"],
                before=staged_assembly)


EXAMPLES = {
    "c": example_c,
    "cmake": example_cmake,
    "python": example_python,
    "csharp": example_csharp,
    "pascal": example_pascal,
    "python-logging": example_python_logging,
    "spdlog": example_spdlog,
    "dotnet-listener": example_dotnet_listener,
    "dotnet-config": example_dotnet_config,
}
BINDING_EXAMPLES = ("python-logging", "spdlog", "dotnet-listener", "dotnet-config")


def example(name, readme, prefix, work):
    EXAMPLES[name](readme, prefix, work)
    reader = os.path.join(prefix, "bin", "tarnwheel-read") if prefix else "/usr/bin/tarnwheel-read"
    support.expect_log(reader, "logs/app.log", cwd=work,
                       expected=support.BINDING_EXAMPLE_LOG if name in BINDING_EXAMPLES
                       else support.EXAMPLE_LOG)


def dpkg_status(package_name):
    result = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", package_name],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return result.stdout.decode()


def deb(readme, staging, work, version):
    libdir = library_directory(staging)
    if os.geteuid() != 0:
        skip("not root: the packages are installed only where the test may change the system")
    apt = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    files = debs(os.path.join(staging, "build"), version)
    names = list(PACKAGES.values())
    # One run at a time on this machine installs the packages; the one
    # package of older trees holds the same files.
    with open("/tmp/tarnwheel-deb-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        installed = [name for name in names + ["tarnwheel"] if "installed" in dpkg_status(name)]
        if installed:
            skip(f"{', '.join(installed)} installed already; this test installs and removes its own "
                 f"(apt-get purge {' '.join(installed)} to let it run)")
        expected = {name: ["/usr/" + file for file in deb_files(component, version, libdir)]
                    for component, name in PACKAGES.items()}
        try:
            run(apt + ["install", "--no-install-recommends", *files.values()], env=env)
            for name in names:
                listed = run(["dpkg-query", "-L", name], stdout=subprocess.PIPE).decode().split("\n")
                support.expect_equal(f"the files dpkg lists for {name}", expected[name],
                                     sorted(file for file in listed if os.path.isfile(file) or os.path.islink(file)))
            # In the system's directories, which pkg-config leaves out.
            support.expect_equal("pkg-config --cflags --libs tarnwheel", ["-ltarnwheel"],
                                 pkg_config(None, libdir, "--cflags", "--libs"))
            for name in ("c", "cmake", "python", "csharp", "pascal", "python-logging", "spdlog"):
                example(name, readme, None, os.path.join(work, name))
        finally:
            run(apt + ["purge", *names], env=env)
        for name in names:
            if dpkg_status(name).strip() not in ("", "unknown ok not-installed"):
                fail(f"{name} is still known to dpkg: {dpkg_status(name)}")
        left = [file for file in sum(expected.values(), []) + [f"/usr/{libdir}/cmake/Tarnwheel"]
                if os.path.lexists(file)]
        left += [f"/usr/share/doc/{name}" for name in names if os.path.lexists(f"/usr/share/doc/{name}")]
        if left:
            fail(f"the removal left {left}")


# The staging folder of the package tests.
STAGING = None


def main(argv):
    global LIBDIR, STAGING
    if len(argv) == 5 and argv[0] == "stage":
        stage(*argv[1:])
    elif len(argv) == 5 and argv[0] == "example" and argv[1] in EXAMPLES:
        STAGING = argv[3]
        LIBDIR = library_directory(argv[3])
        example(argv[1], argv[2], os.path.join(argv[3], "prefix"), argv[4])
    elif len(argv) == 5 and argv[0] == "deb":
        STAGING = argv[2]
        deb(*argv[1:])
    elif len(argv) == 5 and argv[0] == "wheel":
        wheel(*argv[1:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
