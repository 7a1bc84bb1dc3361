// ShipWriter.cpp - the writer of the ship test: numbered log lines through
// libtarnwheel.so, loaded by file name as a caller would, batch by batch as
// the test asks on standard input:
//
//   log PATH FIRST END   logs lines FIRST to END - 1, a few to a block, then
//                        answers "logged END" on standard output
//
// Line n is "line <n, 8 digits> " and a text that depends on n alone
// (ShipLine), so that the test can tell each line arriving at the store
// exactly once, twice, cut or changed. Exits 0 at the end of its input, 1
// when a call failed, 2 on bad use.

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "Tarnwheel.h"

namespace {

std::string ShipLine(unsigned long n)
{
    char number[32];
    snprintf(number, sizeof number, "line %08lu ", n);
    std::string line = number;
    size_t length = 10 + (n * 7919) % 190;
    for (size_t k = 0; k < length; ++k)
        line += (char)('a' + (n * 31 + k * 7) % 26);
    return line + "\n";
}

}  // namespace

int main()
{
    void *library = dlopen(TARNWHEEL_LIBRARY, RTLD_NOW);
    LogDataToDiskProc logDataToDisk =
        library == nullptr ? nullptr : (LogDataToDiskProc)dlsym(library, "LogDataToDisk");
    if (logDataToDisk == nullptr) {
        fprintf(stderr, "ShipWriter: cannot load %s\n", TARNWHEEL_LIBRARY);
        return 2;
    }
    char command[8192], path[4096];
    unsigned long first = 0, end = 0;
    while (fgets(command, sizeof command, stdin) != nullptr) {
        if (sscanf(command, "log %4095s %lu %lu", path, &first, &end) != 3) {
            fprintf(stderr, "ShipWriter: bad command %s", command);
            return 2;
        }
        for (unsigned long n = first; n < end;) {
            // One to seven lines a block, so that blocks and lines end apart.
            std::string block;
            for (unsigned long count = 1 + n % 7; count > 0 && n < end; --count)
                block += ShipLine(n++);
            DWORD error = 0;
            if (!logDataToDisk(path, block.data(), (DWORD)block.size(), "", 1, &error)) {
                fprintf(stderr, "ShipWriter: LogDataToDisk failed with %lu\n", (unsigned long)error);
                return 1;
            }
        }
        printf("logged %lu\n", end);
        fflush(stdout);
    }
    return 0;
}
