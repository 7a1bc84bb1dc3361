// ReaderWorld.cpp - reader/Platform.h in memory, for the fuzz targets.

#include "ReaderWorld.h"

#include <string.h>

#include <algorithm>

#include "Platform.h"

namespace fuzz {

// Stands in for the operating system with one shared in-memory World, so that a target decides
// what the reader sees. Calls that pass through Call() are counted and can end in a simulated
// kill, while hooks let the target change the file between or during the reader's steps. The World
// outlives an input, so a target resets it first.
World &TheWorld()
{
    static World world;
    return world;
}

namespace {

void Call()
{
    World &world = TheWorld();
    if (world.killed)
        return;
    // Counted before the call takes effect: with calls at 5 and killAt at 6, the next call throws
    // having done nothing. killed is set first, so calls made during unwinding return instead of
    // throwing again.
    if (++world.calls == world.killAt) {
        world.killed = true;
        world.stop = true;
        throw Killed();
    }
}

}  // namespace
}  // namespace fuzz

using fuzz::TheWorld;

AccessStatus ReadOnlyFile::Open(const std::string &, std::string *detail)
{
    Close();
    fuzz::Call();
    // Runs before the existence test, so the hook can create or remove the file this very open
    // finds.
    if (TheWorld().onOpen)
        TheWorld().onOpen();
    if (!TheWorld().exists) {
        *detail = "No such file or directory (errno 2)";
        return AccessStatus::kMissing;
    }
    fd_ = 1;
    return AccessStatus::kOk;
}

void ReadOnlyFile::Close()
{
    fd_ = -1;
}

bool ReadOnlyFile::Size(uint64_t *size, std::string *)
{
    *size = TheWorld().file.size();
    return true;
}

bool ReadOnlyFile::ReadAt(uint64_t offset, char *buffer, size_t length, size_t *got, std::string *)
{
    fuzz::Call();
    const std::string &file = TheWorld().file;
    *got = offset >= file.size() ? 0 : (size_t)std::min<uint64_t>(length, file.size() - offset);
    if (*got > 0)
        memcpy(buffer, file.data() + offset, *got);
    // The bytes are already copied, so a change made here shows only in later reads.
    if (TheWorld().afterRead)
        TheWorld().afterRead();
    return true;
}

bool ReadOnlyFile::Identity(std::string *identity, std::string *)
{
    *identity = "fuzz " + std::to_string(TheWorld().generation);
    return true;
}

void PrepareStandardOutput() {}

WriteResult WriteStandardOutput(const char *bytes, size_t length, std::string *)
{
    fuzz::World &world = TheWorld();
    if (world.killed)
        return WriteResult::kOk;
    fuzz::Call();
    // A piece that does not fit is dropped whole, and a smaller one may still follow; outputCut
    // warns that out may have gaps.
    if (world.out.size() + length > fuzz::kMostOutput)
        world.outputCut = true;
    else
        world.out.append(bytes, length);
    return WriteResult::kOk;
}

void InstallStopHandler() {}

bool StopRequested()
{
    return TheWorld().stop;
}

void SleepMilliseconds(unsigned)
{
    fuzz::Call();
    if (TheWorld().onSleep)
        TheWorld().onSleep();
}

bool LocalTimeOffset(const int[6], int *minutes)
{
    *minutes = 90;
    return true;
}

uint64_t RandomSeed()
{
    return 1;
}

AccessStatus ReadSmallFile(const std::string &, size_t limit, std::string *bytes, std::string *detail)
{
    fuzz::Call();
    const fuzz::World &world = TheWorld();
    if (!world.stateExists)
        return AccessStatus::kMissing;
    if (world.state.size() > limit) {
        *detail = "too long";
        return AccessStatus::kOpenFailed;
    }
    *bytes = world.state;
    return AccessStatus::kOk;
}

bool SaveFileAtomically(const std::string &, const std::string &bytes, std::string *detail)
{
    fuzz::Call();
    fuzz::World &world = TheWorld();
    if (!world.stateWritable) {
        *detail = "not writable";
        return false;
    }
    // Reached only after Call(), so a kill leaves the old state whole.
    world.state = bytes;
    world.stateExists = true;
    if (world.onSave)
        world.onSave(bytes);
    return true;
}

bool CheckCanSave(const std::string &, std::string *detail)
{
    *detail = "not writable";
    return TheWorld().stateWritable;
}

std::string PathAsUtf8(const std::string &path)
{
    return path;
}
