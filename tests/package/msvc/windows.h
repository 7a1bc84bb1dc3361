/*
 * windows.h - the declarations of the Windows SDK's header that the
 * MSVC-style test programs use, made as the SDK makes them.
 *
 * There is no SDK on this machine, and mingw-w64's headers do not compile in
 * clang's MSVC mode. What the tests look at is what the compiler makes of
 * these declarations: stdcall names decorated the MSVC way, references to
 * __imp_ pointers, and objects marked safe for /SAFESEH.
 */
#ifndef TARNWHEEL_TEST_WINDOWS_H
#define TARNWHEEL_TEST_WINDOWS_H

typedef int BOOL;
typedef unsigned long DWORD;
typedef unsigned int UINT;
typedef struct HINSTANCE__ *HMODULE;
typedef int (__stdcall *FARPROC)();

#define WINAPI __stdcall
#define WINBASEAPI __declspec(dllimport)
#ifndef NULL
#define NULL ((void *)0)
#endif

WINBASEAPI HMODULE WINAPI LoadLibraryA(const char *lpLibFileName);
WINBASEAPI FARPROC WINAPI GetProcAddress(HMODULE hModule, const char *lpProcName);
WINBASEAPI DWORD WINAPI GetLastError(void);
WINBASEAPI void WINAPI ExitProcess(UINT uExitCode);

#endif
