// Output.h - data to standard output, messages to standard error.

#ifndef TARNWHEEL_READER_OUTPUT_H
#define TARNWHEEL_READER_OUTPUT_H

#include <stddef.h>
#include <stdio.h>

#include <string>

#include "Platform.h"

// Where copied bytes go.
class DataSink {
public:
    virtual ~DataSink() = default;
    // False when the bytes could not be taken; nothing more will be.
    virtual bool Write(const char *bytes, size_t length) = 0;
    // The bytes that follow do not carry on those before: some were left
    // out between them, or they begin in the middle of a block whose start
    // is gone (older data after a marker).
    virtual void Gap() {}
    // The bytes that follow begin a line: a cycle's start (offset 12), or
    // the bytes after a line feed.
    virtual void LineStart() {}
    // The time of the end marker of the block the bytes that follow belong
    // to, as --times shows it ("" when there is none). Given after Gap or
    // LineStart, before the bytes.
    virtual void Time(const std::string &) {}
};

inline void Say(const std::string &message)
{
    fprintf(stderr, "tarnwheel-read: %s\n", message.c_str());
    fflush(stderr);
}

// Standard output. Data goes straight through, so that a follower's output
// shows as it comes; short pieces (the lines of a summary) are gathered up
// to a buffer's worth first, and must be flushed at the end. A reader of
// the output that went away (`| head`) needs no message; any other failure
// is said once.
class StandardOutput : public DataSink {
public:
    ~StandardOutput() { Flush(); }

    // Gathers at most `limit` bytes, and writes each Write's bytes in one
    // piece with those gathered before them: a writer of whole lines then
    // has every write end at a line's end. Up to kAtomicWrite bytes a pipe
    // takes such a write whole or not at all, so a follower killed between
    // two writes leaves no line cut in it for a log daemon to take for one.
    void GatherAtMost(size_t limit) { gathered_ = limit; }

    bool Write(const char *bytes, size_t length) override
    {
        if (length < gathered_) {
            if (pending_.size() + length > gathered_ && !Flush())
                return false;
            pending_.append(bytes, length);
            return !failed_;
        }
        return Flush() && Put(bytes, length);
    }
    bool Write(const std::string &text) { return Write(text.data(), text.size()); }

    bool Flush()
    {
        if (pending_.empty() || failed_)
            return !failed_;
        bool written = Put(pending_.data(), pending_.size());
        pending_.clear();
        return written;
    }
    bool Failed() const { return failed_; }

    // PIPE_BUF on Linux: what POSIX guarantees a pipe takes in one piece.
    enum { kAtomicWrite = 4096 };

private:
    size_t gathered_ = 1 << 16;

    bool Put(const char *bytes, size_t length)
    {
        if (failed_)
            return false;
        std::string detail;
        WriteResult result = WriteStandardOutput(bytes, length, &detail);
        if (result == WriteResult::kOk)
            return true;
        failed_ = true;
        if (result == WriteResult::kFailed)
            Say("cannot write to standard output: " + detail);
        return false;
    }

    std::string pending_;
    bool failed_ = false;
};

#endif
