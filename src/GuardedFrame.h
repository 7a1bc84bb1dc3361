// GuardedFrame.h - runs a function under a structured exception handler.

#ifndef TARNWHEEL_GUARDED_FRAME_H
#define TARNWHEEL_GUARDED_FRAME_H

#include "Platform.h"

typedef BOOL (__cdecl *GuardedBody)(void *context);

// Calls body(context) and returns its result. A processor exception raised
// inside it (an access violation, say) is caught: the body is abandoned where
// it stood and RunGuarded returns FALSE. What the body had acquired must be
// reachable from `context`, so that the caller can release it afterwards.
extern "C" BOOL __cdecl RunGuarded(GuardedBody body, void *context);

// Called by the body before it takes anything. On Windows it touches the
// stack that the rest of the call needs, a page at a time from the top,
// leaving the stack pointer where it is: a thread whose stack is about to
// run out overflows here, where the frame holds nothing yet and the system
// has the room below the stack pointer to raise the exception in, rather
// than in the middle of a system routine, on the last bytes of the stack.
// The frame then puts the stack's guard page back (see StackGuard.cpp). On
// Linux it does nothing.
extern "C" void __cdecl ProbeCallStack(void);

// What a call borrows of its thread, from before the frame until all is
// given back after it, and hands back as it found it. Linux: cancellation
// is off, so that the call is no cancellation point and never ends with a
// lock or a descriptor held; SIGSEGV and SIGBUS are unblocked, so that a
// fault inside the call reaches the frame whatever the thread's mask.
// BorrowCallingThread returns what GiveBackCallingThread puts back. Windows:
// nothing to borrow.
#ifdef _WIN32
inline DWORD BorrowCallingThread(void)
{
    return 0;
}
inline void GiveBackCallingThread(DWORD)
{
}
#else
DWORD BorrowCallingThread(void);
void GiveBackCallingThread(DWORD borrowed);
#endif

#endif
