// TestGate.cpp - the files a test and a gated reader signal each other with.

#include "TestGate.h"

#include <stdio.h>
#include <stdlib.h>

#include "Platform.h"

namespace {

bool Exists(const std::string &path)
{
    if (FILE *file = fopen(path.c_str(), "rb")) {
        fclose(file);
        return true;
    }
    return false;
}

void Make(const std::string &path)
{
    if (FILE *file = fopen(path.c_str(), "wb"))
        fclose(file);
}

// Gone before the reader goes on, or the next wait would not wait (Windows
// cannot remove a file that the test still has open).
void Remove(const std::string &path)
{
    while (remove(path.c_str()) != 0 && !StopRequested())
        SleepMilliseconds(1);
}

}  // namespace

TestGate &TestGate::Get()
{
    static TestGate gate;
    return gate;
}

TestGate::TestGate()
{
    const char *base = getenv("TARNWHEEL_READ_TEST_GATE");
    if (base != nullptr)
        base_ = base;
    const char *seed = getenv("TARNWHEEL_READ_TEST_SEED");
    if (seed != nullptr && *seed != '\0') {
        char *end = nullptr;
        seed_ = strtoull(seed, &end, 10);
        seeded_ = *end == '\0';
    }
}

void TestGate::WaitForGo() const
{
    std::string go = base_ + ".go";
    while (!StopRequested()) {
        if (Exists(go)) {
            Remove(go);
            return;
        }
        SleepMilliseconds(5);
    }
}

void TestGate::WaitForTurn() const
{
    WaitForGo();
}

void TestGate::Done() const
{
    Make(base_ + ".done");
}

bool TestGate::Stop(const char *point) const
{
    if (!Active())
        return false;
    std::string arm = base_ + ".arm-" + point;
    if (!Exists(arm))
        return false;
    Remove(arm);
    Make(base_ + ".at-" + point);
    WaitForGo();
    return true;
}
