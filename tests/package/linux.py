#!/usr/bin/env python3
"""The Linux library as users take it: built the default way, installed,
packaged, and used from the installed files alone.

  linux.py stage SOURCE README STAGE VERSION
      configures SOURCE as a user would, with no options, builds it in
      STAGE/build, installs it into STAGE/prefix and makes the packages;
      checks the installed files, the library's SONAME, NODELETE flag and
      exports, what pkg-config says, the man page, the contents of the
      .tar.gz and of each .deb, their control files, lintian's verdict on
      them and the SHA256SUMS beside them; and that the documented removal
      of an install (linux/uninstall.sh of docs/packaging.md) leaves no file.
  linux.py example NAME README STAGE WORK
      builds and runs the README's example NAME (c: through pkg-config;
      cmake: through find_package; python: ctypes; csharp: Mono; pascal:
      Free Pascal; and the bindings' python-logging, spdlog,
      dotnet-listener and dotnet-config) in WORK against the library
      installed in STAGE/prefix, and reads the log it left with the
      installed reader.
  linux.py deb README STAGE WORK VERSION
      installs the three .deb packages (as root), checks what they
      installed, runs the C, CMake, Python and spdlog examples against the
      system's copy, and removes them again, whatever happened.

The library directory below the prefix is the staged tree's: on a Debian
system lib/x86_64-linux-gnu.
"""

import fcntl
import gzip
import io
import os
import shutil
import subprocess
import sys
import tarfile

import support
from support import fail, run, skip

# The source tree, whose docs/ the packages carry.
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# The .deb packages, by the component they are made of.
PACKAGES = {"runtime": "libtarnwheel5", "development": "libtarnwheel-dev", "tools": "tarnwheel-tools"}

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
    return {component: package(tree, f"{name}_{version}_{architecture}.deb")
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


def check_man_page(prefix, version):
    with gzip.open(os.path.join(prefix, "share/man/man1/tarnwheel-read.1.gz"), "rt", encoding="utf-8") as man:
        page = man.read()
    for needed in (".TH TARNWHEEL\\-READ 1", f"Tarnwheel {version}", "\\-\\-follow"):
        if needed not in page:
            fail(f"the man page lacks {needed!r}")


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
    made = sorted(name for name in os.listdir(directory) if name.endswith((".deb", ".tar.gz")))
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
    check_man_page(prefix, version)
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
    # tree: it leaves directories alone.
    removal = os.path.join(staging, "removal")
    support.fresh_directory(removal)
    run(["cmake", "--install", tree, "--prefix", removal])
    paths = support.write_examples(readme, ["linux/uninstall.sh"], os.path.join(staging, "uninstall"))
    run(["sh", paths["linux/uninstall.sh"]], cwd=staging)
    support.expect_equal(f"what is left in {removal} after the removal", [], files_under(removal))


# The examples, each built and run in WORK; PREFIX None means the system's
# copy, found without any help.

# The library directory below the staging prefix.
LIBDIR = "lib"


def example_environment(prefix):
    env = dict(os.environ)
    if prefix:
        env["PKG_CONFIG_PATH"] = os.path.join(prefix, LIBDIR, "pkgconfig")
        env["LD_LIBRARY_PATH"] = os.path.join(prefix, LIBDIR)
    return env


def example_c(readme, prefix, work):
    paths = support.write_examples(readme, ["linux/app.c"], work)
    env = example_environment(prefix)
    flags = run(["pkg-config", "--cflags", "--libs", "tarnwheel"], env=env,
                stdout=subprocess.PIPE).decode().split()
    run(["cc", paths["linux/app.c"], *flags, "-o", "app"], cwd=work, env=env)
    run(["./app"], cwd=work, env=env)


def cmake_example(readme, prefix, work, names):
    support.write_examples(readme, names, work)
    configure = ["cmake", "-S", work, "-B", os.path.join(work, "build")]
    if prefix:
        configure.append(f"-DCMAKE_PREFIX_PATH={prefix}")
    run(configure)
    run(["cmake", "--build", os.path.join(work, "build")])
    # No LD_LIBRARY_PATH: the imported target must bring the library along.
    run([os.path.join(work, "build", "app")], cwd=work)


def example_cmake(readme, prefix, work):
    cmake_example(readme, prefix, work, ["linux/CMakeLists.txt", "linux/app.c"])


def example_python(readme, prefix, work):
    paths = support.write_examples(readme, ["python/app.py"], work)
    run([sys.executable, paths["python/app.py"]], cwd=work, env=example_environment(prefix))


def example_csharp(readme, prefix, work):
    mcs = support.need_tool("mcs", "mono-mcs")
    mono = support.need_tool("mono", "mono-runtime")
    paths = support.write_examples(readme, ["csharp/App.cs", "csharp/App.exe.config"], work)
    run([mcs, "-out:App.exe", paths["csharp/App.cs"]], cwd=work)
    run([mono, "App.exe"], cwd=work, env=example_environment(prefix))


def example_pascal(readme, prefix, work):
    fpc = support.need_tool("fpc", "fpc")
    paths = support.write_examples(readme, ["pascal/app.pas"], work)
    command = [fpc, "-v0", "-oapp", paths["pascal/app.pas"]]
    if prefix:
        command.insert(1, "-Fl" + os.path.join(prefix, LIBDIR))
    run(command, cwd=work)
    run(["./app"], cwd=work, env=example_environment(prefix))


# The bindings' examples: the Python package installed by pip from the
# sources into a virtual environment of Debian's python3, the spdlog sink
# through the CMake package, and the .NET assembly the test tree built
# (TARNWHEEL_DOTNET_ASSEMBLY), with its dllmap, run by Mono.

def example_python_logging(readme, prefix, work):
    paths = support.write_examples(readme, ["python/handler.py"], work)
    venv = os.path.join(work, "venv")
    run(["/usr/bin/python3", "-m", "venv", venv])
    run([os.path.join(venv, "bin", "pip"), "install", "--disable-pip-version-check", "-q",
         os.path.join(os.path.dirname(os.path.abspath(readme)), "bindings", "python")])
    run([os.path.join(venv, "bin", "python"), paths["python/handler.py"]], cwd=work,
        env=example_environment(prefix))


def example_spdlog(readme, prefix, work):
    cmake_example(readme, prefix, work, ["spdlog/CMakeLists.txt", "spdlog/app.cpp"])


def dotnet_example(readme, prefix, work, names):
    mcs = support.need_tool("mcs", "mono-mcs")
    mono = support.need_tool("mono", "mono-runtime")
    assembly = os.environ.get("TARNWHEEL_DOTNET_ASSEMBLY", "")
    if not os.path.exists(assembly):
        skip(f"no Tarnwheel.Net.dll at {assembly!r} (the test tree builds it with mcs)")
    paths = support.write_examples(readme, names, work)
    for name in (assembly, assembly + ".config"):
        shutil.copy(name, work)
    program = os.path.splitext(paths[names[0]])[0] + ".exe"
    run([mcs, "-d:TRACE", "-r:Tarnwheel.Net.dll", f"-out:{program}", paths[names[0]]], cwd=work)
    run([mono, program], cwd=work, env=example_environment(prefix))


def example_dotnet_listener(readme, prefix, work):
    dotnet_example(readme, prefix, work, ["csharp/Listener.cs"])


def example_dotnet_config(readme, prefix, work):
    dotnet_example(readme, prefix, work, ["csharp/Configured.cs", "csharp/Configured.exe.config"])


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
            for name in ("c", "cmake", "python", "spdlog"):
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


def main(argv):
    global LIBDIR
    if len(argv) == 5 and argv[0] == "stage":
        stage(*argv[1:])
    elif len(argv) == 5 and argv[0] == "example" and argv[1] in EXAMPLES:
        LIBDIR = library_directory(argv[3])
        example(argv[1], argv[2], os.path.join(argv[3], "prefix"), argv[4])
    elif len(argv) == 5 and argv[0] == "deb":
        deb(*argv[1:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
