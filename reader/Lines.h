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
// Pure code: bytes in, lines to another sink.

#ifndef TARNWHEEL_READER_LINES_H
#define TARNWHEEL_READER_LINES_H

#include <stddef.h>

#include <string>

#include "Output.h"

enum { kLineLimit = 65536 };

class LineSink : public DataSink {
public:
    explicit LineSink(DataSink &out) : out_(out) {}

    bool Write(const char *bytes, size_t length) override;
    void Gap() override { Finish(); }
    // What is held goes out as a line of its own.
    bool Finish();

    // The bytes of the unfinished line, as read; Hold puts them back.
    const std::string &Held() const { return held_; }
    void Hold(const std::string &bytes);

    // A line was cut into parts at kLineLimit since the last call.
    bool TakeSplit()
    {
        bool split = split_;
        split_ = false;
        return split;
    }

private:
    // `line` (without its end) out, escaped, with an LF.
    bool Put(const char *line, size_t length);

    DataSink &out_;
    std::string held_;
    size_t heldLength_ = 0;   // as it will go out, escaped
    std::string text_;
    bool split_ = false;
    bool failed_ = false;
};

#endif
