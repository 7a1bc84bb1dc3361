// Kernel32.h - the few KERNEL32 operations the writer uses, as this layer
// provides them on Linux: the same names, arguments and results, so that the
// writer's sources build unchanged and reach the layer at link time.
//
// Only what the writer asks for is here, with the meaning it relies on; any
// other use of an argument (a security descriptor, another open
// disposition) fails with ERROR_INVALID_PARAMETER instead of being half
// supported. Error codes are Windows system error codes, mapped from errno
// in ErrorCodes.cpp. The reads and writes of the open file and the lock are
// no KERNEL32 calls here: the Linux build makes them its own way
// (LogFile.cpp, LogLock.cpp).

#ifndef TARNWHEEL_LINUX_KERNEL32_H
#define TARNWHEEL_LINUX_KERNEL32_H

#include <stddef.h>
#include <stdint.h>

typedef int BOOL;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef void *HANDLE;

// Accepted only as NULL, as the writer passes it.
struct SECURITY_ATTRIBUTES;

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef WINAPI
#define WINAPI
#endif
// The guarded frame's body is cdecl on 32-bit Windows; here there is only
// the one convention.
#ifndef __cdecl
#define __cdecl
#endif

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define WAIT_TIMEOUT 258u

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define OPEN_ALWAYS 4u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

#define NO_ERROR 0u
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_WRITE_FAULT 29u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_LOCK_VIOLATION 33u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_DISK_FULL 112u
#define ERROR_NEGATIVE_SEEK 131u
#define ERROR_SEEK_ON_DEVICE 132u
#define ERROR_LOCK_FAILED 167u
#define ERROR_BUSY 170u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_BAD_FILE_TYPE 222u
#define ERROR_FILE_TOO_LARGE 223u
#define ERROR_NOACCESS 998u
#define ERROR_IO_DEVICE 1117u
#define ERROR_TOO_MANY_LINKS 1142u
#define ERROR_CANT_RESOLVE_FILENAME 1921u

#ifdef __cplusplus
extern "C" {
#endif

// Succeeds when a file or directory of that name exists; changes nothing.
BOOL SetFileAttributesA(const char *path, DWORD attributes);
BOOL CreateDirectoryA(const char *path, SECURITY_ATTRIBUTES *attributes);
// Opens or creates a file for reading and writing at position 0.
HANDLE CreateFileA(const char *path, DWORD access, DWORD shareMode,
                   SECURITY_ATTRIBUTES *attributes, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

void GetLocalTime(SYSTEMTIME *time);
// The error of the last failed operation of this layer on the calling thread.
DWORD GetLastError(void);

char *lstrcpyA(char *destination, const char *source);
char *lstrcatA(char *destination, const char *source);

#ifdef __cplusplus
}
#endif

#endif
