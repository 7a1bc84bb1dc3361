// Output.h - data to standard output, messages to standard error.

#ifndef TARNWHEEL_READER_OUTPUT_H
#define TARNWHEEL_READER_OUTPUT_H

#include <stdio.h>

#include <string>

// Writes and flushes, so that a follower's output shows as it comes; false
// when standard output is gone.
inline bool WriteData(const std::string &bytes)
{
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
        return false;
    return fflush(stdout) == 0;
}

inline void Say(const std::string &message)
{
    fprintf(stderr, "tarnwheel-read: %s\n", message.c_str());
    fflush(stderr);
}

#endif
