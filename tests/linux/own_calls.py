#!/usr/bin/env python3
"""Fails when the writer's own code calls into another library.

  own_calls.py NM OBJECT...

OBJECT... are all the objects of one build of libtarnwheel.so. Those of the
writer's own code, the sources right under src/ (the call, the target, the
format; not the layer under src/linux/, whose business the system calls
are), must refer to nothing that the library does not define itself. A
compiler may turn a loop over the caller's bytes into a call of the C
library's strlen or memcpy; a fault there happens outside the library's
code, where the guarded frame leaves it alone, and kills the caller instead
of failing the call. memset alone is let through: compilers call it to zero
the call's own state, and the call writes no memory of the caller's but the
error code.
"""

import re
import subprocess
import sys

# What a compiler may call for the writer's own buffers, and the linker's
# own name for the table that position-independent code reaches through.
ALLOWED = {"memset", "_GLOBAL_OFFSET_TABLE_"}

OWN_CODE = re.compile(r"/src/[^/]+\.cpp\.o$")


def symbols(nm, obj, *options):
    out = subprocess.run([nm, "--format=posix", *options, obj], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def main(nm, objects):
    own = [obj for obj in objects if OWN_CODE.search(obj)]
    if not own:
        sys.exit("own_calls.py: none of the objects is the writer's own code: " + " ".join(objects))
    defined = set()
    for obj in objects:
        defined |= symbols(nm, obj, "--defined-only")
    failed = False
    for obj in own:
        outside = sorted(symbols(nm, obj, "--undefined-only") - defined - ALLOWED)
        print(f"{obj}: {', '.join(outside) if outside else 'nothing outside the library'}")
        if outside:
            failed = True
    if failed:
        sys.exit("the writer's own code calls outside the library (see above): "
                 "read the caller's bytes with code of the module's own")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2:])
