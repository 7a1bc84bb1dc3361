// WriterLock.cpp - the named mutex the writers of one log file take, held by
// the reader for the moment of a consistent read.
//
// The same few KERNEL32 calls on both systems: on Windows from the system, on
// Linux from the writer's own layer, so that the reader waits on the very
// mutex that libtarnwheel.so's writers take for the same path spelling.

#include "Platform.h"

#include "LockName.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "linux/Kernel32.h"
#endif

namespace {

const DWORD kLockWaitMs = 60000;   // as long as a writer waits

std::string SystemError(DWORD error)
{
    return "system error " + std::to_string(error);
}

}  // namespace

WriterLock::~WriterLock()
{
    if (held_)
        ReleaseMutex((HANDLE)mutex_);
    if (mutex_ != nullptr)
        CloseHandle((HANDLE)mutex_);
}

AccessStatus WriterLock::Take(const std::string &path, std::string *detail)
{
    HANDLE mutex = CreateMutexA(NULL, FALSE, LockNameForPath(path).c_str());
    if (mutex == NULL) {
        *detail = SystemError(GetLastError());
        return AccessStatus::kLockFailed;
    }
    mutex_ = mutex;
    // An abandoned lock is ours all the same: its writer died, the file is
    // as it left it, and the next writer will go on from there too.
    DWORD result = WaitForSingleObject(mutex, kLockWaitMs);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
        held_ = true;
        return AccessStatus::kOk;
    }
    if (result == WAIT_TIMEOUT) {
        *detail = "not had within 60 seconds";
        return AccessStatus::kLockTimeout;
    }
    *detail = SystemError(GetLastError());
    return AccessStatus::kLockFailed;
}
