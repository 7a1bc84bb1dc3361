// LayerInternal.h - what the files of the layer share among themselves and
// nobody else sees: the thread's last error, the errno table, and how a
// handle holds a descriptor.

#ifndef TARNWHEEL_LINUX_LAYER_INTERNAL_H
#define TARNWHEEL_LINUX_LAYER_INTERNAL_H

#include <stddef.h>

#include "Kernel32.h"

void SetLayerError(DWORD error);

// The Windows code a caller would see on Windows for the same condition.
DWORD WindowsErrorOf(int error);

// The same, for calls that create an entry: there a missing entry can only
// be a directory on the way, which Windows reports as path not found.
DWORD WindowsErrorOfCreate(int error);

// A handle is the descriptor shifted left with the low bit set: never NULL
// or INVALID_HANDLE_VALUE.
inline HANDLE FileHandleOf(int descriptor)
{
    return (HANDLE)(((uintptr_t)descriptor << 1) | 1u);
}

inline bool IsFileHandle(HANDLE handle)
{
    return handle != INVALID_HANDLE_VALUE && ((uintptr_t)handle & 1u) != 0;
}

inline int DescriptorOf(HANDLE handle)
{
    return (int)((uintptr_t)handle >> 1);
}

#endif
