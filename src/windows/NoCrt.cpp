// NoCrt.cpp - the two memory routines that GCC may emit calls to on its own
// (zero-filling the call state, copying a structure). The module links no C
// runtime, so it brings them itself. They are written with string
// instructions: a plain loop would be turned back into a call to memset.

#include <stddef.h>

extern "C" void *memset(void *destination, int value, size_t count)
{
    void *cursor = destination;
    asm volatile("rep stosb" : "+D"(cursor), "+c"(count) : "a"(value) : "memory");
    return destination;
}

extern "C" void *memcpy(void *destination, const void *source, size_t count)
{
    void *cursor = destination;
    asm volatile("rep movsb" : "+D"(cursor), "+S"(source), "+c"(count) : : "memory");
    return destination;
}
