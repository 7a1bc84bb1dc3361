// GatedReader.h - the reader run under its test-only gate (TARNWHEEL_READ_
// TEST_GATE): it looks only when the test says so, and stops at the points
// the test arms, so that any number of the real writer's calls fall between
// two looks, or in the middle of a read, deterministically.

#ifndef TARNWHEEL_TEST_GATED_READER_H
#define TARNWHEEL_TEST_GATED_READER_H

#include <functional>

#include "ReaderFixture.h"

class GatedReaderTest : public ReaderTest {
protected:
    void SetUp() override;

    // Starts a follower of `path` with `options` before the path, its output
    // into files of its own, and waits until it printed the log as it is.
    void StartFollowing(const std::string &path, const std::vector<std::string> &options = {});
    // The same reader, any arguments, without waiting for anything.
    void StartReader(const std::vector<std::string> &arguments);

    // One look of the follower, and all it printed for it.
    void LookOnce();
    void WaitUntilDone();
    // The next time the reader comes to `point` ("piece", "settle") it
    // stops there until Go().
    void Arm(const std::string &point);
    void WaitAt(const std::string &point);
    // Waits until the reader either stops at `point` (true) or ends its look
    // (false).
    bool WaitAtOrDone(const std::string &point);
    void Go();
    // Waits until `ready` holds, looking every few milliseconds; fails the
    // test when the reader ends first, or after a minute (`what` names it).
    void WaitUntil(const std::function<bool()> &ready, const std::string &what);

    static bool Exists(const std::string &path);

    // What the reader started last printed; with All, every one started in
    // the test (from the `first`-th on), in turn.
    std::string Out();
    std::string Err();
    std::string OutAll(int first = 1);
    std::string ErrAll(int first = 1);

    // Ctrl-C ends a follower with exit code 0 (natively; under Wine, with
    // no console to send it to, the follower is ended from outside).
    void Stop();
    // Killed: SIGKILL natively, TerminateProcess under Wine.
    void Kill();

    std::string gate_;
    ReaderProcess reader_;
    int started_ = 0;

private:
    int WaitForSignal(const std::vector<std::string> &signals, const std::string &what);
};

// A log's text: records of `size` bytes that begin and end alike and
// differ only in the number in their middle, one line each.
std::string NumberedRecord(size_t size, unsigned number);

#endif
