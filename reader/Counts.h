// Counts.h - a number and what it counts, for messages and summaries: "1
// byte", "2 bytes".

#ifndef TARNWHEEL_READER_COUNTS_H
#define TARNWHEEL_READER_COUNTS_H

#include <stdint.h>

#include <string>

inline std::string Count(uint64_t number, const char *one, const char *many)
{
    return std::to_string(number) + " " + (number == 1 ? one : many);
}

inline std::string Bytes(uint64_t number)
{
    return Count(number, "byte", "bytes");
}

// "were" or "was", for what `number` bytes did; and that they are left out.
inline const char *Were(uint64_t number)
{
    return number == 1 ? "was" : "were";
}

inline const char *LeftOut(uint64_t number)
{
    return number == 1 ? "it is left out" : "they are left out";
}

#endif
