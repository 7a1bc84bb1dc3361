// PlatformWin32.cpp - reading a live log beside its writers on Windows.

#include "Platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "LockName.h"

namespace {

// As long as a writer waits for the lock, so that a reader never gives up
// where a writer would still have got in.

volatile LONG stopRequested = 0;

// Windows runs this on a thread of its own, hence the interlocked write. TRUE keeps the default
// handler from ending the process on Ctrl-C, so the reader can stop by itself; events not listed
// go on to the next handler.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        InterlockedExchange(&stopRequested, 1);
        return TRUE;
    }
    return FALSE;
}

std::string Reason(DWORD error)
{
    char text[512] = {};
    // No arguments are passed, so inserts such as %1 must be left alone. A code without a system
    // text gives length 0, and the reason is then just the number.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                  error, 0, text, sizeof text, NULL);
    // System texts end in a line break, which would split the message: "Access is denied.\r\n" for
    // error 5 becomes "Access is denied. (error 5)".
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' '))
        text[--length] = '\0';
    std::string reason = length > 0 ? std::string(text) + " " : std::string();
    return reason + "(error " + std::to_string(error) + ")";
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile()
{
    if (handle_ != nullptr)
        CloseHandle((HANDLE)handle_);
}

AccessStatus ReadOnlyFile::Open(const std::string &path, std::string *detail)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    // CreateFileA signals failure with INVALID_HANDLE_VALUE, not null. Storing the handle only on
    // success lets null go on meaning "not open" for the destructor.
    if (file != INVALID_HANDLE_VALUE) {
        handle_ = file;
        return AccessStatus::kOk;
    }
    // Fetched before Reason, whose own system call may replace the last error.
    DWORD error = GetLastError();
    *detail = Reason(error);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? AccessStatus::kMissing
                                                                          : AccessStatus::kOpenFailed;
}

bool ReadOnlyFile::Size(uint64_t *size, std::string *detail)
{
    LARGE_INTEGER value;
    if (!GetFileSizeEx((HANDLE)handle_, &value)) {
        *detail = Reason(GetLastError());
        return false;
    }
    *size = (uint64_t)value.QuadPart;
    return true;
}

bool ReadOnlyFile::ReadAt(uint64_t offset, uint64_t length, std::string *bytes, std::string *detail)
{
    LARGE_INTEGER position;
    // Set once for the whole read; each ReadFile moves the position on by what it read.
    position.QuadPart = (LONGLONG)offset;
    if (!SetFilePointerEx((HANDLE)handle_, position, NULL, FILE_BEGIN)) {
        *detail = Reason(GetLastError());
        return false;
    }
    bytes->assign((size_t)length, '\0');
    uint64_t done = 0;
    while (done < length) {
        // ReadFile takes a 32-bit count, so long reads go in pieces of at most 16 MiB: 40 MiB is
        // read as 16, 16 and 8.
        DWORD chunk = (DWORD)(length - done > (1u << 24) ? (1u << 24) : length - done);
        DWORD read = 0;
        if (!ReadFile((HANDLE)handle_, &(*bytes)[(size_t)done], chunk, &read, NULL)) {
            *detail = Reason(GetLastError());
            return false;
        }
        if (read == 0)
            break;
        done += read;
    }
    bytes->resize((size_t)done);
    return true;
}

void UseBinaryStandardOutput()
{
    // In text mode the C runtime would write each "\n" as "\r\n", turning a log's "\r\n" into
    // "\r\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
}

void InstallStopHandler()
{
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StopRequested()
{
    // Exchanging 0 for 0 changes nothing and serves as an atomic read of the flag.
    return InterlockedCompareExchange(&stopRequested, 0, 0) != 0;
}
