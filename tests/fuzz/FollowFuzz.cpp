// FollowFuzz.cpp - libFuzzer target over tarnwheel-read --follow beside
// writers that change the log between its looks, in the middle of its
// reads and while it waits, and a follower killed and started again.
//
// The input is a script. Its first byte picks the options (--lines,
// --times, --tail of all, 0, 1 or 2, --state); then each step is a byte and
// what it takes:
//   0-2  a writer's call: a block of 1 to 30000 records, with or without a
//        header, its marker a second later or not;
//   3    a look: the writes so far are in the file, the follower looks;
//   4    the writes of the calls that follow come during the next look,
//        after so many reads of it;
//   5    bytes of the script written over the file at some offset;
//   6    the follower killed after so many more calls of the system, and
//        started again (from its state, with --state);
//   7    the file made anew empty, removed, a state file of the script's
//        bytes put in place, or the state made unwritable or writable.
// While the follower waits (for a wrap's record, say), writers get on with
// their next write.
//
// Whatever the script, the follower may fail no sanitizer, and every state
// it writes must read back. While the file holds only what writers wrote,
// the oracle holds each run of the follower to the promise of docs/
// reader.md: every record printed was logged, in order, none twice. The
// records are "T" and nine digits, a line each, every block whole records,
// so that any piece of the output tells where it came from; the header is
// "##########". With --lines, a line whose start is gone carries "[cut] ".

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "Follow.h"
#include "FollowState.h"
#include "Lines.h"
#include "LogFormat.h"
#include "ReaderWorld.h"

namespace {

const uint32_t kLimitMB = 1;
const char kHeader[] = "##########\n";
const size_t kRecord = 11;

void Fail(const char *what, const std::string &detail = "")
{
    fprintf(stderr, "FollowFuzz: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    abort();
}

// The harness's own code gives the fuzzer nothing to learn from: no
// coverage of it, and no time lost there.
#define HARNESS __attribute__((no_sanitize("coverage")))

// The byte at `position` of the stream of records the writers log.
HARNESS char RecordByte(uint64_t position)
{
    uint64_t n = position / kRecord % 1000000000, at = position % kRecord;
    if (at == 0)
        return 'T';
    if (at == kRecord - 1)
        return '\n';
    for (uint64_t digit = at; digit < kRecord - 2; ++digit)
        n /= 10;
    return (char)('0' + n % 10);
}

// One write of a writer's call, or what else happens to the file.
struct Change {
    enum Kind { kWrite, kEmpty, kRemove } kind;
    uint64_t at;
    std::string bytes;
};

class Script {
public:
    Script(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    unsigned Byte() { return at_ < size_ ? data_[at_++] : 0; }
    unsigned Word() { return Byte() << 8 | Byte(); }
    std::string Bytes(size_t length)
    {
        length = std::min(length, size_ - at_);
        std::string bytes((const char *)data_ + at_, length);
        at_ += length;
        return bytes;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// The writers: the file as it will be once every write so far is made
// (`model`), and the writes still to come to the file the reader sees.
class Writers {
public:
    HARNESS void Call(uint64_t records, bool header, bool later)
    {
        std::string block(records * kRecord, '\0');
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = RecordByte(next_ * kRecord + i);
        next_ += records;
        if (later)
            ++clock_;
        unsigned char record[kControlRecordSize] = {};
        uint32_t got = (uint32_t)std::min<size_t>(model_.size(), kControlRecordSize);
        memcpy(record, model_.data(), got);
        uint32_t offset = 0;
        LogPlacement placement = PlaceBlock(got, record, (uint32_t)block.size(), kLimitMB, &offset);
        uint64_t at = offset;
        std::string head = header ? kHeader : "";
        if (placement == kPlaceFreshStart)
            Put(0, RecordBytes(0));
        if (placement != kPlaceContinue) {
            Put(kDataAreaStart, head);
            at = kDataAreaStart + head.size();
        }
        Put(at, block);
        at += block.size();
        LogLocalTime time = {2024, 5, 6, (uint16_t)(7 + clock_ / 3600 % 17), (uint16_t)(clock_ / 60 % 60),
                             (uint16_t)(clock_ % 60)};
        char timestamp[kTextBufferSize], marker[kTextBufferSize];
        FormatTimestamp(timestamp, time);
        uint32_t length = BuildEndMarker(marker, timestamp);
        Put(at, std::string(marker, length));
        Put(0, RecordBytes((uint32_t)at));
    }
    void Overwrite(uint64_t at, const std::string &bytes)
    {
        at = model_.empty() ? 0 : at % model_.size();
        Put(at, bytes);
    }
    void MakeEmpty()
    {
        model_.clear();
        pending_.push_back(Change{Change::kEmpty, 0, ""});
    }
    void Remove()
    {
        model_.clear();
        pending_.push_back(Change{Change::kRemove, 0, ""});
    }
    // The next change made to the file the reader sees; false for none.
    bool ApplyOne()
    {
        if (pending_.empty())
            return false;
        fuzz::World &world = fuzz::TheWorld();
        Change change = pending_.front();
        pending_.pop_front();
        if (change.kind != Change::kWrite) {
            world.file.clear();
            world.exists = change.kind == Change::kEmpty;
            return true;
        }
        if (!world.exists) {
            world.exists = true;
            ++world.generation;
        }
        if (world.file.size() < change.at + change.bytes.size())
            world.file.resize(change.at + change.bytes.size(), '\0');
        world.file.replace(change.at, change.bytes.size(), change.bytes);
        return true;
    }
    void ApplyAll()
    {
        while (ApplyOne()) {
        }
    }
    size_t Pending() const { return pending_.size(); }

private:
    static std::string RecordBytes(uint32_t offset)
    {
        unsigned char record[kControlRecordSize];
        MakeFreshControlRecord(record);
        SetControlRecordOffset(record, offset);
        return std::string((const char *)record, kControlRecordSize);
    }
    void Put(uint64_t at, const std::string &bytes)
    {
        if (model_.size() < at + bytes.size())
            model_.resize(at + bytes.size(), '\0');
        model_.replace(at, bytes.size(), bytes);
        pending_.push_back(Change{Change::kWrite, at, bytes});
    }

    std::string model_;
    std::deque<Change> pending_;
    uint64_t next_ = 0;
    uint64_t clock_ = 0;
};

// The nine digits of a record at `at`.
HARNESS bool Digits(const std::string &text, size_t at, uint64_t *n)
{
    *n = 0;
    for (size_t i = at; i < at + kRecord - 2; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return false;
        *n = *n * 10 + (uint64_t)(text[i] - '0');
    }
    return true;
}

// The records of a run's output as bytes: every piece a stretch of the
// records logged, each later than the one before. A piece too short to hold
// a whole record cannot be placed, and is let pass.
HARNESS void CheckBytes(const std::string &out)
{
    std::string text;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] != '#') {
            text += out[i];
            continue;
        }
        while (i + 1 < out.size() && out[i + 1] == '#')
            ++i;
        if (i + 1 < out.size() && out[i + 1] == '\n')
            ++i;
    }
    uint64_t last = 0;   // the position in the records' stream printed last, + 1
    for (size_t i = 0; i < text.size();) {
        // The next whole record: "\nT" and nine digits and "\n", or one at
        // the very start.
        size_t j = i;
        uint64_t n = 0;
        for (;; ++j) {
            if (j + kRecord > text.size()) {
                if (text.size() - i >= 2 * kRecord)
                    Fail("output that is no piece of the records", text.substr(i, 40));
                return;
            }
            if ((j == 0 || text[j - 1] == '\n') && text[j] == 'T' && text[j + kRecord - 1] == '\n' &&
                Digits(text, j + 1, &n))
                break;
        }
        uint64_t position = n * kRecord;
        // How far back before it the bytes carry on the same stretch.
        size_t back = 0;
        while (back < j - i && back < position &&
               text[j - 1 - back] == RecordByte(position - 1 - back))
            ++back;
        if (j - i - back >= 2 * kRecord)
            Fail("output that is no piece of the records", text.substr(i, 40));
        size_t ahead = 0;
        while (j + ahead < text.size() &&
               text[j + ahead] == RecordByte(position + ahead))
            ++ahead;
        if (position - back < last)
            Fail("records printed twice or out of order", text.substr(j, 22));
        last = position + ahead;
        i = j + ahead;
    }
}

// The same for --lines: each line a record, a piece of one or the header's;
// a piece whose start is gone marked; records in order, none twice.
HARNESS void CheckLines(const std::string &out, bool times)
{
    if (!out.empty() && out.back() != '\n')
        Fail("--lines output does not end a line");
    uint64_t last = 0;
    bool any = false;
    for (size_t begin = 0; begin < out.size();) {
        size_t end = out.find('\n', begin);
        std::string line = out.substr(begin, end - begin);
        begin = end + 1;
        if (times && line.size() >= kTimePrefix && line[4] == '-' && line[10] == 'T' && line[kTimePrefix - 1] == ' ')
            line.erase(0, kTimePrefix);
        bool cut = line.compare(0, 6, "[cut] ") == 0;
        if (cut)
            line.erase(0, 6);
        if (line.find_first_not_of('#') == std::string::npos && (cut || !line.empty()))
            continue;
        if (line.empty() || line[0] != 'T') {
            if (!cut)
                Fail("a line whose start is gone, not marked", line);
            continue;
        }
        uint64_t n = 0;
        if (line.size() == kRecord - 1 && Digits(line, 1, &n)) {
            if (any && n <= last)
                Fail("records printed twice or out of order", line);
            last = n;
            any = true;
        }
    }
}

void CheckState(const std::string &text)
{
    FollowState state;
    std::string problem;
    if (!DecodeState(text, &state, &problem))
        Fail("a state the follower wrote does not read back", problem);
    if (text.size() > kMostStateBytes)
        Fail("a state longer than kMostStateBytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fuzz::World &world = fuzz::TheWorld();
    world.Reset();
    world.exists = false;
    Script script(data, size);
    const unsigned choice = script.Byte();
    FollowOptions options;
    options.path = "fuzz.log";
    options.data.lines = (choice & 1) != 0;
    options.data.times = (choice & 2) != 0;
    const uint64_t tails[] = {kAllBlocks, 0, 1, 2};
    options.data.tail = tails[(choice >> 2) & 3];
    if ((choice & 16) != 0)
        options.statePath = "fuzz.state";

    Writers writers;
    // Until the first look, the script makes the log the follower finds.
    bool trusted = true;   // the file holds only what writers wrote
    uint64_t holdFor = 0;  // reads of the next look before the held writes come
    size_t held = 0;       // writes held back for it
    bool looking = false;

    // One step of the script; true at a look.
    auto step = [&]() {
        unsigned op = script.Byte();
        switch (op % 8) {
        case 0:
        case 1:
        case 2:
            writers.Call(1 + script.Word() % 30000, (op & 8) != 0, (op & 16) != 0);
            return false;
        case 3:
            return true;
        case 4:
            holdFor = 1 + script.Byte() % 64;
            held = writers.Pending();
            return false;
        case 5: {
            uint64_t at = script.Word() << 8 | script.Byte();
            writers.Overwrite(at, script.Bytes(1 + script.Byte() % 64));
            trusted = false;
            return false;
        }
        case 6:
            if (looking && world.killAt == UINT64_MAX)
                world.killAt = world.calls + 1 + script.Byte() % 200;
            return false;
        default:
            switch (script.Byte() % 5) {
            case 0:
                writers.MakeEmpty();
                break;
            case 1:
                writers.Remove();
                break;
            case 2: {
                world.state = WithStateCheck(script.Bytes(script.Word()));
                world.stateExists = true;
                trusted = false;
                break;
            }
            case 3:
                world.stateWritable = false;
                break;
            default:
                world.stateWritable = true;
                break;
            }
            return false;
        }
    };
    // The log the follower finds.
    while (script.More() && !step()) {
    }
    writers.ApplyAll();
    holdFor = 0;
    looking = true;

    // Each look but the very first: the script's steps up to the next look,
    // the writes held back coming after so many reads of it. At the end of
    // the script, all of it is in the file for one last look.
    bool first = true, ending = false;
    world.onOpen = [&]() {
        if (first) {
            first = false;
            return;
        }
        if (ending) {
            world.stop = true;
            return;
        }
        held = SIZE_MAX;
        while (script.More() && !step()) {
        }
        size_t now = held == SIZE_MAX ? writers.Pending() : std::min(held, writers.Pending());
        for (size_t i = 0; i < now; ++i)
            writers.ApplyOne();
        if (!script.More()) {
            writers.ApplyAll();
            holdFor = 0;
            ending = true;
        }
    };
    world.afterRead = [&]() {
        if (holdFor > 0 && --holdFor == 0)
            writers.ApplyAll();
    };
    world.onSleep = [&]() { writers.ApplyOne(); };
    world.onSave = CheckState;

    for (int run = 0; run < 8; ++run) {
        world.out.clear();
        world.stop = false;
        bool killed = false;
        try {
            Follow(options);
        } catch (const fuzz::Killed &) {
            killed = true;
        }
        if (trusted && !world.outputCut) {
            if (options.data.lines)
                CheckLines(world.out, options.data.times);
            else if (!options.data.times)
                CheckBytes(world.out);
        }
        if (!killed || !script.More())
            break;
        world.killed = false;
        world.killAt = UINT64_MAX;
        ending = false;
    }
    return 0;
}
