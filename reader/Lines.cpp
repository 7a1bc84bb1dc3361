// Lines.cpp - cutting a byte stream into escaped lines.

#include "Lines.h"

#include <string.h>

namespace {

bool Escaped(unsigned char byte)
{
    // A CR counts here too, so one that Write has not dropped before an LF goes out as \x0d.
    return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f;
}

size_t EscapedLength(unsigned char byte)
{
    // Must agree with what Put appends, since Write measures the line by it before anything is
    // escaped.
    return Escaped(byte) ? 4 : 1;
}

}  // namespace

const char kCutPrefix[] = "[cut] ";

size_t LineSink::Reserved() const
{
    // With times and the cut mark both on, 26 + 6 = 32 bytes are set aside, leaving 65504 for the
    // escaped text.
    return (times_ ? (size_t)kTimePrefix : 0) + (headless_ ? sizeof kCutPrefix - 1 : 0);
}

void LineSink::Gap()
{
    // Finish comes first, or the line held from before the gap would take the mark meant for the
    // next one.
    Finish();
    headless_ = true;
}

void LineSink::LineStart()
{
    Finish();
    headless_ = false;
}

bool LineSink::Put(const char *line, size_t length)
{
    static const char kHex[] = "0123456789abcdef";
    text_.clear();
    if (times_ && !time_.empty())
        text_ += time_ + " ";
    if (headless_)
        text_ += kCutPrefix;
    // Cleared once used, so of a line split into parts only the first is marked.
    headless_ = false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char byte = (unsigned char)line[i];
        if (Escaped(byte)) {
            char escape[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
            text_.append(escape, 4);
        } else {
            text_ += (char)byte;
        }
    }
    text_ += '\n';
    if (!out_.Write(text_.data(), text_.size()))
        failed_ = true;
    return !failed_;
}

bool LineSink::Write(const char *bytes, size_t length)
{
    if (failed_)
        return false;
    size_t start = 0;   // of the part of `bytes` that belongs to the current line
    for (size_t i = 0; i < length; ++i) {
        unsigned char byte = (unsigned char)bytes[i];
        if (byte == '\n') {
            // CR LF ends a line as LF does; the CR may have been held.
            size_t end = i;
            // The CR is either in this call's bytes or, when the LF comes first in them, the last
            // byte held from an earlier call.
            if (end > start && bytes[end - 1] == '\r')
                --end;
            else if (end == start && !held_.empty() && held_.back() == '\r')
                held_.pop_back();
            held_.append(bytes + start, end - start);
            if (!Put(held_.data(), held_.size()))
                return false;
            held_.clear();
            heldLength_ = 0;
            start = i + 1;
            continue;
        }
        size_t more = EscapedLength(byte);
        // Checked before the byte is counted, so an escape moves whole into the next part.
        if (heldLength_ + more + Reserved() > kLineLimit) {
            held_.append(bytes + start, i - start);
            if (!Put(held_.data(), held_.size()))
                return false;
            held_.clear();
            heldLength_ = 0;
            split_ = true;
            start = i;
        }
        heldLength_ += more;
    }
    held_.append(bytes + start, length - start);
    return true;
}

void LineSink::Hold(const std::string &bytes, bool headless, const std::string &time)
{
    held_.clear();
    heldLength_ = 0;
    headless_ = headless;
    time_ = time;
    // Going through Write counts heldLength_ anew from the raw bytes.
    Write(bytes.data(), bytes.size());
}

bool LineSink::Finish()
{
    if (failed_)
        return false;
    // With nothing held no empty line goes out, and headless_ stays set for the line to come.
    if (held_.empty())
        return true;
    bool put = Put(held_.data(), held_.size());
    held_.clear();
    heldLength_ = 0;
    return put;
}
