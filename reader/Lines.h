// Lines.h - --lines: a log's text as whole lines, for a log daemon that
// takes one message a line.
//
// A line ends at LF or CR LF and goes out with a single LF. A line that the
// data so far leaves unfinished is held until its end comes, and goes out
// as it is when there is no more of it (Gap, Finish). Bytes that would
// break a line or a terminal are written as \xHH, two lowercase hex digits:
// every byte below 0x20 but tab and the line end, a CR that does not end a
// line, and 0x7f. Other bytes, backslashes among them, pass unchanged, so
// that text such as JSON arrives as it was written. A line that would come
// out longer than kLineLimit bytes goes out in parts of at most that many,
// each a line.
//
// A line that begins after a gap (bytes left out before it, or older data
// after a marker, where a block's start is gone) may be the cut tail of a
// line: it goes out marked, after "[cut] ". With --times, each line begins
// with the time of the block it ends in (Time()), and a space.
//
// Pure code: bytes in, lines to another sink.

#ifndef TARNWHEEL_READER_LINES_H
#define TARNWHEEL_READER_LINES_H

#include <stddef.h>

#include <string>

#include "Output.h"

enum {
    kLineLimit = 65536,     // the most a line comes out as, its prefixes included
    kTimePrefix = 26,       // "2024-05-06T07:08:09+02:00 "
};

extern const char kCutPrefix[];   // "[cut] "

class LineSink : public DataSink {
public:
    explicit LineSink(DataSink &out) : out_(out) {}

    // Each line begins with its block's time.
    void ShowTimes() { times_ = true; }

    bool Write(const char *bytes, size_t length) override;
    void Gap() override;
    void LineStart() override;
    void Time(const std::string &time) override { time_ = time; }
    // What is held goes out as a line of its own.
    bool Finish();

    // The bytes of the unfinished line, as read, whether its start is gone,
    // and the time it has so far; Hold puts them back.
    const std::string &Held() const { return held_; }
    bool HeldHeadless() const { return headless_; }
    const std::string &HeldTime() const { return time_; }
    void Hold(const std::string &bytes, bool headless, const std::string &time);

    // A line was cut into parts at kLineLimit since the last call.
    bool TakeSplit()
    {
        bool split = split_;
        split_ = false;
        return split;
    }

private:
    // `line` (without its end) out, escaped, with its prefixes and an LF.
    bool Put(const char *line, size_t length);
    // What the prefixes of the line held may take.
    size_t Reserved() const;

    DataSink &out_;
    std::string held_;
    size_t heldLength_ = 0;   // as it will go out, escaped
    bool headless_ = false;   // the line held begins after a gap
    bool times_ = false;
    std::string time_;
    std::string text_;
    bool split_ = false;
    bool failed_ = false;
};

#endif
