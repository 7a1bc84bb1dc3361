// StackGuard.h - what the Windows guarded frames do once a fault has been
// caught, on their own frame again, before the call returns FALSE.

#ifndef TARNWHEEL_STACK_GUARD_H
#define TARNWHEEL_STACK_GUARD_H

#include <windows.h>

// The page size of x86 and x64 Windows.
#define TARNWHEEL_PAGE_SIZE 4096

// What ProbeCallStack touches below the stack pointer, in pages: 16 KiB,
// several times what the rest of a call needs (under 2 KiB under Wine), and
// room for the system to raise an overflow in (Wine's 64-bit dispatcher
// needs more than one page).
#define TARNWHEEL_CALL_STACK_PAGES 4
#define TARNWHEEL_STRING(x) TARNWHEEL_STRING_OF(x)
#define TARNWHEEL_STRING_OF(x) #x

// After a stack overflow (EXCEPTION_STACK_OVERFLOW), puts the stack's guard
// page back; any other exception needs nothing.
extern "C" void __cdecl RecoverFromFault(DWORD exceptionCode);

#endif
