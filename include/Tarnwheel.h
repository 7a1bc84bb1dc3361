/*
 * Tarnwheel.h - public declaration of Tarnwheel.dll and libtarnwheel.so for C
 * and C++ callers.
 *
 * LogDataToDisk appends one block of bytes to a size-bounded circular log
 * file, followed by an end marker with the local date and time. Every call is
 * complete in itself and safe from any thread or process at once.
 *
 *   filePath    path of the log file, 8-bit, 1 to 359 characters; on Windows
 *               the lock's name is made from it, and a path over 260
 *               characters fails with 206
 *   data        the block to log, not NULL
 *   dataSize    bytes in the block, not 0
 *   headerText  text written at the start of every cycle; NULL or "" for none
 *   maxSizeMB   size limit in MiB, not 0 (taken as at most 2048)
 *   errorCode   receives 0, or the Windows system error code of the failure
 *
 * Returns TRUE when the block, its marker and the control record were written.
 * On FALSE, *errorCode holds 87 (ERROR_INVALID_PARAMETER) for a bad argument,
 * 258 (WAIT_TIMEOUT) when the file's lock was not had within 60 seconds, the
 * system's error of the call that failed otherwise, and 0 when a processor
 * exception inside the call (an unreadable pointer) ended it.
 */
#ifndef TARNWHEEL_H
#define TARNWHEEL_H

#ifdef _WIN32
#include <windows.h>
#else
/* The same arguments on Linux, where there is one calling convention and no
 * windows.h: the two types are declared here, as the DLL sees them. */
#include <stdint.h>
typedef int BOOL;
typedef uint32_t DWORD;
#ifndef WINAPI
#define WINAPI
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

BOOL WINAPI LogDataToDisk(const char *filePath, const void *data, DWORD dataSize,
                          const char *headerText, DWORD maxSizeMB, DWORD *errorCode);

/* The same signature, for callers that load the module by name. */
typedef BOOL (WINAPI *LogDataToDiskProc)(const char *, const void *, DWORD,
                                         const char *, DWORD, DWORD *);

#ifdef __cplusplus
}
#endif

#endif /* TARNWHEEL_H */
