// StateFuzz.cpp - libFuzzer target over the state file of --follow --state:
// the input as the state file's text, once as it is and once with the
// check at its end made right, so that the fuzzer reaches every field. A
// state that reads must write back to the same text, within
// kMostStateBytes, and a follower must go on from it without failing a
// sanitizer: the harness gives it a log that fits the state (its record,
// the bytes before W and its marker where the state says, the rest of the
// input after them), and a writer's call before its second look.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "Follow.h"
#include "FollowState.h"
#include "LogFormat.h"
#include "ReaderWorld.h"

namespace {

void Fail(const char *what)
{
    fprintf(stderr, "StateFuzz: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input((const char *)data, size);
    FollowState state;
    std::string problem;
    DecodeState(input, &state, &problem);
    if (!DecodeState(WithStateCheck(input), &state, &problem))
        return 0;
    const std::string text = EncodeState(state);
    FollowState again;
    if (!DecodeState(text, &again, &problem))
        Fail("a state read does not read back once written");
    if (EncodeState(again) != text)
        Fail("a state read and written changes when read again");
    if (text.size() > kMostStateBytes)
        Fail("a state longer than kMostStateBytes");

    // A log that the state fits, of at most 4 MiB.
    const Look &look = state.look;
    const uint64_t w = look.state.offset;
    if (look.state.size > (4u << 20))
        return 0;
    fuzz::World &world = fuzz::TheWorld();
    world.Reset();
    world.file.assign((size_t)look.state.size, 'x');
    world.file.replace(0, look.record.size(), look.record);
    world.file.replace((size_t)(w - look.tail.size()), look.tail.size(), look.tail);
    world.file.replace((size_t)w, look.marker.size(), look.marker);
    world.generation = 7;
    world.state = text;
    world.stateExists = true;
    FollowOptions options;
    options.path = "fuzz.log";
    options.statePath = "fuzz.state";
    options.data.lines = (size & 1) != 0;
    // The state's own identity, so that the follower takes it up.
    std::string identity = "fuzz 7";
    if (state.identity != identity) {
        state.identity = identity;
        world.state = EncodeState(state);
    }
    int looks = 0;
    world.onOpen = [&]() {
        if (++looks == 2) {
            std::string block(1 + size % 5000, 'b');
            uint32_t at = GetControlRecordOffset((const unsigned char *)world.file.data());
            if (at + block.size() + 40 < (1u << 20)) {
                world.file.replace(at, std::min<size_t>(world.file.size() - at, block.size()), block);
                if (world.file.size() < at + block.size() + 37)
                    world.file.resize(at + block.size() + 37, 'x');
                world.file.replace(at + block.size(), look.marker.size(), look.marker);
                unsigned char record[kControlRecordSize];
                MakeFreshControlRecord(record);
                SetControlRecordOffset(record, (uint32_t)(at + block.size()));
                world.file.replace(0, kControlRecordSize, (const char *)record, kControlRecordSize);
            }
        }
        if (looks > 3)
            world.stop = true;
    };
    Follow(options);
    return 0;
}
