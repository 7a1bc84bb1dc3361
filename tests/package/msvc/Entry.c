/*
 * Entry.c - the one part of a C runtime that the MSVC-style test programs
 * need, since they link none: an entry point that runs main and ends the
 * process with what it returned.
 */
#include <windows.h>

int main(void);

void WINAPI ProgramEntry(void)
{
    ExitProcess((UINT)main());
}
