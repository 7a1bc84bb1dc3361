// DumpFuzz.cpp - libFuzzer target over tarnwheel-read's dump and summary of
// a file of any bytes: the first byte picks the options (--lines, --times,
// --tail N, --force), the rest is the file. Whatever the bytes, neither may
// fail a sanitizer, and:
//   - the summary is one valid JSON object, with the exit code the dump has
//     (but for --force, which prints a bad file whole with 0);
//   - a good log's dump ends with its current cycle as the file holds it,
//     and holds no more than the file's data; --tail 0 prints nothing and
//     --tail 1 the cycle alone;
//   - --lines gives lines of at most 65536 bytes, none with a byte that
//     should have been escaped.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "Dump.h"
#include "Lines.h"
#include "ReaderWorld.h"

namespace {

void Fail(const char *what)
{
    fprintf(stderr, "DumpFuzz: %s\n", what);
    abort();
}

void CheckLines(const std::string &out)
{
    if (!out.empty() && out.back() != '\n')
        Fail("--lines output does not end a line");
    size_t begin = 0;
    for (size_t at = 0; at < out.size(); ++at) {
        unsigned char byte = (unsigned char)out[at];
        if (byte == '\n') {
            if (at - begin > kLineLimit)
                Fail("a line longer than the limit");
            begin = at + 1;
        } else if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
            Fail("a byte --lines should have escaped");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::World &world = fuzz::TheWorld();
    world.Reset();
    const uint8_t choice = data[0];
    world.file.assign((const char *)data + 1, size - 1);

    DataOptions options;
    options.lines = (choice & 1) != 0;
    options.times = (choice & 2) != 0;
    const unsigned tail = (choice >> 2) & 7;
    options.tail = tail < 5 ? tail : kAllBlocks;
    const bool plain = !options.lines && !options.times && options.tail == kAllBlocks;
    const bool force = plain && (choice & 32) != 0;

    int dumpCode = DumpLog("fuzz.log", force, options);
    const std::string dumped = world.out;
    world.out.clear();
    int summaryCode = SummarizeLog("fuzz.log", true);
    nlohmann::json summary = nlohmann::json::parse(world.out, nullptr, false);
    if (summary.is_discarded() || !summary.is_object())
        Fail("the summary is no JSON object");
    if (force ? dumpCode != 0 : dumpCode != summaryCode)
        Fail("the dump and the summary differ in their exit code");

    if (summaryCode == 0 && summary["write_offset"].is_number()) {
        const uint64_t w = summary["write_offset"];
        const std::string cycle = w >= 12 ? world.file.substr(12, w - 12) : std::string();
        if (options.lines)
            CheckLines(dumped);
        if (options.tail == 0 && !dumped.empty())
            Fail("--tail 0 printed something");
        if (!options.lines && !options.times) {
            if (dumped.size() + 12 + 37 > world.file.size() + (w == 0 ? 49 : 0))
                Fail("the dump holds more than the file's data");
            if (options.tail == 1 && dumped != cycle)
                Fail("--tail 1 is not the current cycle");
            if (options.tail != 0 && (dumped.size() < cycle.size() ||
                                      dumped.compare(dumped.size() - cycle.size(), cycle.size(), cycle) != 0))
                Fail("the dump does not end with the current cycle");
        }
    }
    return 0;
}
