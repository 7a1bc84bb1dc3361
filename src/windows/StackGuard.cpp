// StackGuard.cpp - the stack's guard page, put back after a stack overflow
// that the guarded frame caught.
//
// A thread's stack is reserved whole and committed as it grows: below the
// part in use lies a guard page, whose first touch commits it and moves the
// guard one page down. When the guard reaches the bottom of the reservation,
// the system commits what is left for the exception to be handled in and
// raises EXCEPTION_STACK_OVERFLOW, and from then on the stack has no guard:
// the next overflow on that thread runs into the pages below and ends the
// process without any exception. So a program that recovers from an
// overflow puts the guard back, as the C runtime's _resetstkoflw does: on
// the page just below the one in use, from where it moves down again as the
// stack grows, but never on the stack's first page. Once the call returns,
// the next overflow on the thread is raised and can be caught again.
//
// The thread also records how far its stack is committed: the stack limit
// of its information block (NT_TIB), the page right above the guard, which
// the system moves down with the guard. The overflow left it at the bottom
// of the stack, and putting the guard back does not move it up again. The
// stack probes of x64 code from other compilers trust it: they touch only
// the pages below it, so that a frame of several pages would step over the
// guard unseen, and the thread's next overflow would run into the end of the
// stack with no exception raised. So the limit goes back to the page above
// the guard, before the guard is set: should the system's own frames touch
// the guard at once, the system moves both on as it always does.
//
// This runs at the guarded frame's own stack position, which the overflow
// did not reach; the frames below it have been left.

#include "StackGuard.h"

#include <stddef.h>

static_assert(offsetof(NT_TIB, StackLimit) == 2 * sizeof(void *), "StackLimit at gs:0x10 (64-bit) and fs:0x8 (32-bit)");

// The thread's information block lies at the start of FS (32-bit) or GS
// (64-bit); the field is written there directly.
static void SetThreadStackLimit(char *limit)
{
#ifdef _WIN64
    asm volatile("movq %0, %%gs:0x10" : : "r"(limit) : "memory");
#else
    asm volatile("movl %0, %%fs:0x8" : : "r"(limit) : "memory");
#endif
}

static void RestoreStackGuard(void)
{
    const DWORD_PTR page = TARNWHEEL_PAGE_SIZE;
    volatile char here = 0;
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery((const void *)&here, &region, sizeof region) == 0)
        return;
    char *base = (char *)region.AllocationBase;
    char *guard = (char *)((DWORD_PTR)&here & ~(page - 1)) - page;
    if (guard < base + page)
        return;   // no room left for one
    SetThreadStackLimit(guard + page);
    // Committed already: the call touched it on its way down.
    DWORD previous = 0;
    VirtualProtect(guard, page, PAGE_READWRITE | PAGE_GUARD, &previous);
}

extern "C" void __cdecl RecoverFromFault(DWORD exceptionCode)
{
    if (exceptionCode == EXCEPTION_STACK_OVERFLOW)
        RestoreStackGuard();
}
