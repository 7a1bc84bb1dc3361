// LogFuzz.cpp - libFuzzer target over the whole call: the input is what the
// log file held before, the call appends one block to it. Whatever the old
// contents, the call must succeed without a sanitizer report, and leave a
// control record with both markers whose W has a well-formed end marker.
//
// The block's size comes from the input's length, so that the fuzzer also
// moves the size test around; the limit is 1 MiB.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "LogFormat.h"
#include "Tarnwheel.h"

static std::string directory;
static std::string path;

static void RemoveScratch()
{
    unlink(path.c_str());
    rmdir(directory.c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char name[] = "/tmp/tw-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr)
        abort();
    directory = name;
    path = directory + "/fuzz.log";
    atexit(RemoveScratch);
    return 0;
}

static std::string ReadAll()
{
    std::string bytes;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return bytes;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.append(chunk, got);
    fclose(file);
    return bytes;
}

static bool MarkerAt(const std::string &contents, size_t at)
{
    static const char shape[] = "\r\n*$*#@# 9999-99-99 99:99:99 #@#*$*\r\n";
    if (contents.size() < at + 37)
        return false;
    for (size_t i = 0; i < 37; ++i) {
        char c = contents[at + i];
        if (shape[i] == '9' ? !(c >= '0' && c <= '9') : c != shape[i])
            return false;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr || fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);

    static char block[4096];
    size_t blockSize = 1 + size % sizeof block;
    memset(block, 'b', blockSize);
    DWORD error = 12345;
    if (!LogDataToDisk(path.c_str(), block, (DWORD)blockSize, "FUZZ\r\n", 1, &error)) {
        fprintf(stderr, "call failed with %u\n", (unsigned)error);
        abort();
    }

    std::string contents = ReadAll();
    if (contents.size() < kControlRecordSize ||
        !HasControlRecordMarkers((const unsigned char *)contents.data())) {
        fprintf(stderr, "no valid control record\n");
        abort();
    }
    uint32_t w = GetControlRecordOffset((const unsigned char *)contents.data());
    if (w < kDataAreaStart + blockSize || !MarkerAt(contents, w) ||
        memcmp(contents.data() + w - blockSize, block, blockSize) != 0) {
        fprintf(stderr, "no block and end marker at W = %u\n", (unsigned)w);
        abort();
    }
    return 0;
}
