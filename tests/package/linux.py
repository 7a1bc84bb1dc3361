#!/usr/bin/env python3
"""The Linux library as users take it: built the default way, installed,
packaged, and used from the installed files alone.

  linux.py stage SOURCE STAGE VERSION
      configures SOURCE as a user would (no options but leaving the tests
      out), builds it in STAGE/tree, installs it into STAGE/prefix and makes
      the packages; checks the installed files, the library's SONAME,
      NODELETE flag and exports, and the contents of the .tar.gz and the
      .deb.
  linux.py example NAME README STAGE WORK
      builds and runs the README's example NAME (c: through pkg-config;
      cmake: through find_package; python: ctypes; csharp: Mono; pascal:
      Free Pascal; and the bindings' python-logging, spdlog,
      dotnet-listener and dotnet-config) in WORK against the library
      installed in STAGE/prefix, and reads the log it left with the
      installed reader.
  linux.py deb README STAGE WORK VERSION
      installs the .deb (as root), checks what it installed, runs the C,
      CMake, Python and spdlog examples against the system's copy, and removes it
      again, whatever happened.
"""

import fcntl
import io
import os
import shutil
import subprocess
import sys
import tarfile

import support
from support import fail, run, skip


def installed_files(version):
    """What an install puts under its prefix, relative to it."""
    major = version.split(".")[0]
    return sorted([
        "bin/tarnwheel-read",
        "include/Tarnwheel.h",
        "include/tarnwheel/spdlog_sink.h",
        "lib/cmake/Tarnwheel/TarnwheelConfig.cmake",
        "lib/cmake/Tarnwheel/TarnwheelConfigVersion.cmake",
        "lib/cmake/Tarnwheel/TarnwheelTargets-release.cmake",
        "lib/cmake/Tarnwheel/TarnwheelTargets.cmake",
        "lib/libtarnwheel.so",
        f"lib/libtarnwheel.so.{major}",
        f"lib/libtarnwheel.so.{version}",
        "lib/pkgconfig/tarnwheel.pc",
        "share/doc/tarnwheel/LICENSE",
        "share/doc/tarnwheel/README.md",
        "share/man/man1/tarnwheel-read.1",
    ])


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


def package(tree, suffix):
    directory = os.path.join(tree, "packages")
    found = [name for name in os.listdir(directory) if name.endswith(suffix)]
    if len(found) != 1:
        fail(f"expected one {suffix} in {directory}, found {found}")
    return os.path.join(directory, found[0])


def stage(source, staging, version):
    tree = os.path.join(staging, "tree")
    prefix = os.path.join(staging, "prefix")
    support.fresh_directory(prefix)
    run(["cmake", "-S", source, "-B", tree, "-DTARNWHEEL_TESTS=OFF"])
    run(["cmake", "--build", tree, "-j", str(os.cpu_count() or 2)])
    run(["cmake", "--install", tree, "--prefix", prefix])
    shutil.rmtree(os.path.join(tree, "packages"), ignore_errors=True)
    run(["cmake", "--build", tree, "--target", "package"])

    expected = installed_files(version)
    support.expect_equal(f"the files installed into {prefix}", expected, files_under(prefix))

    major = version.split(".")[0]
    library = os.path.join(prefix, "lib", f"libtarnwheel.so.{version}")
    for link, target in ((f"libtarnwheel.so.{major}", f"libtarnwheel.so.{version}"),
                         ("libtarnwheel.so", f"libtarnwheel.so.{major}")):
        support.expect_equal(f"where lib/{link} points", target,
                             os.readlink(os.path.join(prefix, "lib", link)))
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

    with open(os.path.join(prefix, "share/man/man1/tarnwheel-read.1"), encoding="utf-8") as man:
        page = man.read()
    for needed in (".TH TARNWHEEL-READ", "\\-\\-follow", version):
        if needed not in page:
            fail(f"the man page lacks {needed!r}")

    tgz = package(tree, ".tar.gz")
    with tarfile.open(tgz) as archive:
        support.expect_equal("the files of the .tar.gz", expected,
                             archive_files(archive, os.path.basename(tgz)[:-len(".tar.gz")]))
    contents = run(["dpkg-deb", "--fsys-tarfile", package(tree, ".deb")], stdout=subprocess.PIPE)
    with tarfile.open(fileobj=io.BytesIO(contents)) as archive:
        support.expect_equal("the files of the .deb", expected, archive_files(archive, "usr"))


# The examples, each built and run in WORK; PREFIX None means the system's
# copy, found without any help.

def example_environment(prefix):
    env = dict(os.environ)
    if prefix:
        env["PKG_CONFIG_PATH"] = os.path.join(prefix, "lib", "pkgconfig")
        env["LD_LIBRARY_PATH"] = os.path.join(prefix, "lib")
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
        command.insert(1, "-Fl" + os.path.join(prefix, "lib"))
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
    if os.geteuid() != 0:
        skip("not root: the .deb is installed only where the test may change the system")
    apt = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    deb_file = package(os.path.join(staging, "tree"), ".deb")
    # One run at a time on this machine installs the package.
    with open("/tmp/tarnwheel-deb-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if "installed" in dpkg_status("tarnwheel"):
            skip("the package tarnwheel is installed already; this test installs and removes "
                 "its own (apt-get purge tarnwheel to let it run)")
        expected = ["/usr/" + name for name in installed_files(version)]
        try:
            run(apt + ["install", "--no-install-recommends", deb_file], env=env)
            listed = run(["dpkg-query", "-L", "tarnwheel"], stdout=subprocess.PIPE).decode().split("\n")
            support.expect_equal("the files dpkg lists for tarnwheel", expected,
                                 sorted(name for name in listed
                                        if os.path.isfile(name) or os.path.islink(name)))
            for name in ("c", "cmake", "python", "spdlog"):
                example(name, readme, None, os.path.join(work, name))
        finally:
            run(apt + ["purge", "tarnwheel"], env=env)
        if dpkg_status("tarnwheel").strip() not in ("", "unknown ok not-installed"):
            fail(f"tarnwheel is still known to dpkg: {dpkg_status('tarnwheel')}")
        left = [name for name in expected + ["/usr/lib/cmake/Tarnwheel", "/usr/share/doc/tarnwheel"]
                if os.path.lexists(name)]
        if left:
            fail(f"the removal left {left}")


def main(argv):
    if len(argv) == 4 and argv[0] == "stage":
        stage(*argv[1:])
    elif len(argv) == 5 and argv[0] == "example" and argv[1] in EXAMPLES:
        example(argv[1], argv[2], os.path.join(argv[3], "prefix"), argv[4])
    elif len(argv) == 5 and argv[0] == "deb":
        deb(*argv[1:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
