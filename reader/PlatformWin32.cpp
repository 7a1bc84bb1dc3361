// PlatformWin32.cpp - the reader's system calls on Windows.

#include "Platform.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace {

// Does the reader's file access, standard output, stop requests, time zone and atomic saves with
// Win32 calls. Functions that take `detail` put the system's message there on failure; since later
// calls may replace the thread's last error, it is fetched before anything else can overwrite it.
// An open file is held by its handle, which size, reads and identity all use, so Open must have
// succeeded before them. The flag is shared between the thread Windows runs the console handler on
// and the threads that ask StopRequested, hence the interlocked access on both sides.
volatile LONG stopRequested = 0;

// TRUE tells Windows the event is dealt with, so the default handler does not end the process on
// Ctrl-C and the reader can finish in its own time. Other events, such as logoff, are passed on
// with FALSE.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        InterlockedExchange(&stopRequested, 1);
        return TRUE;
    }
    return FALSE;
}

// IGNORE_INSERTS is needed because no arguments are given for placeholders such as %1 in a system
// message.
std::string Reason(DWORD error)
{
    char text[512] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                  error, 0, text, sizeof text, NULL);
    // System messages end in a line break, which would split the reader's one-line messages:
    // "Access is denied." and CR LF become "Access is denied. (error 5)". With no text for the
    // number, only the part in parentheses is left.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' '))
        text[--length] = '\0';
    std::string reason = length > 0 ? std::string(text) + " " : std::string();
    return reason + "(error " + std::to_string(error) + ")";
}

}  // namespace

// `handle_` is set only once the handle has passed the checks, so INVALID_HANDLE_VALUE is never
// stored and nullptr alone means closed.
AccessStatus ReadOnlyFile::Open(const std::string &path, std::string *detail)
{
    Close();
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        // Kept before GetFileAttributesA, which may set the last error anew.
        DWORD error = GetLastError();
        // A directory is refused with "access denied"; say what it is.
        DWORD attributes = GetFileAttributesA(path.c_str());
        bool directory = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        *detail = directory ? "is a directory" : Reason(error);
        return !directory && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                   ? AccessStatus::kMissing
                   : AccessStatus::kOpenFailed;
    }
    // Pipes, consoles and devices such as NUL open like files but are not of the disk type.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        *detail = "not a regular file";
        return AccessStatus::kOpenFailed;
    }
    handle_ = file;
    return AccessStatus::kOk;
}

// Can be called again without harm, by Open as well as by the destructor, since nullptr marks
// nothing open.
void ReadOnlyFile::Close()
{
    if (handle_ != nullptr)
        CloseHandle((HANDLE)handle_);
    handle_ = nullptr;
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

// Reads piece by piece until `length` bytes are in or the file ends; a short count is still true.
// On failure `*got` is not written.
bool ReadOnlyFile::ReadAt(uint64_t offset, char *buffer, size_t length, size_t *got, std::string *detail)
{
    size_t done = 0;
    while (done < length) {
        // A positioned read: the offset travels with the call.
        OVERLAPPED at = {};
        // The 64-bit offset is split in two: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
        // `done` is added first, so a carry reaches the upper half.
        at.Offset = (DWORD)(offset + done);
        at.OffsetHigh = (DWORD)((offset + done) >> 32);
        // ReadFile counts in a DWORD, while `length` may be wider; pieces of 16 MiB always fit. 40
        // MiB is read as 16, 16 and 8.
        DWORD chunk = (DWORD)(length - done > (1u << 24) ? (1u << 24) : length - done);
        DWORD read = 0;
        if (!ReadFile((HANDLE)handle_, buffer + done, chunk, &read, &at)) {
            DWORD error = GetLastError();
            // A positioned read that starts at or beyond the end fails with this error instead of
            // returning 0 bytes, so it means the end here, not a failure.
            if (error == ERROR_HANDLE_EOF)
                break;
            *detail = Reason(error);
            return false;
        }
        if (read == 0)
            break;
        done += read;
    }
    *got = done;
    return true;
}

bool ReadOnlyFile::Identity(std::string *identity, std::string *detail)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle((HANDLE)handle_, &information)) {
        *detail = Reason(GetLastError());
        return false;
    }
    // Not the creation time: Windows hands it on to a file made under the
    // same name soon after the first went (tunnelling), and Wine takes it
    // from a time that changes as the file is written.
    *identity = "volume " + std::to_string(information.dwVolumeSerialNumber) + " index " +
                std::to_string(((uint64_t)information.nFileIndexHigh << 32) | information.nFileIndexLow);
    return true;
}

// Nothing to set up: WriteFile on the raw handle does not turn LF into CR LF, and a closed pipe
// shows as an error code, not a signal.
void PrepareStandardOutput() {}

WriteResult WriteStandardOutput(const char *bytes, size_t length, std::string *detail)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // NULL is what a process without a standard output gets, INVALID_HANDLE_VALUE what a failed
    // call gives.
    if (out == NULL || out == INVALID_HANDLE_VALUE) {
        *detail = "no standard output";
        return WriteResult::kFailed;
    }
    while (length > 0) {
        DWORD chunk = (DWORD)(length > (1u << 24) ? (1u << 24) : length);
        DWORD written = 0;
        if (!WriteFile(out, bytes, chunk, &written, NULL)) {
            DWORD error = GetLastError();
            *detail = Reason(error);
            // The ways a pipe says its reading end has closed or is closing; callers can then stop
            // without a message.
            bool gone = error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
            return gone ? WriteResult::kGone : WriteResult::kFailed;
        }
        bytes += written;
        length -= written;
    }
    return WriteResult::kOk;
}

void InstallStopHandler()
{
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StopRequested()
{
    // Compares with 0 and would store 0, so the value cannot change: this is an atomic read.
    return InterlockedCompareExchange(&stopRequested, 0, 0) != 0;
}

void SleepMilliseconds(unsigned milliseconds)
{
    Sleep(milliseconds);
}

// Each conversion is called twice, first with no buffer to learn the size, then to fill it. If a
// size cannot be had, the path is returned as it came. A "ü" in code page 1252 is one byte, one
// wide character, then two bytes of UTF-8.
std::string PathAsUtf8(const std::string &path)
{
    if (path.empty())
        return path;
    // The length is given explicitly, so no terminating zero is counted or converted.
    int wide = MultiByteToWideChar(CP_ACP, 0, path.data(), (int)path.size(), NULL, 0);
    if (wide <= 0)
        return path;
    std::vector<wchar_t> text((size_t)wide);
    MultiByteToWideChar(CP_ACP, 0, path.data(), (int)path.size(), text.data(), wide);
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, NULL, 0, NULL, NULL);
    if (bytes <= 0)
        return path;
    std::string utf8((size_t)bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, &utf8[0], bytes, NULL, NULL);
    return utf8;
}

bool LocalTimeOffset(const int fields[6], int *minutes)
{
    SYSTEMTIME local = {};
    local.wYear = (WORD)fields[0];
    local.wMonth = (WORD)fields[1];
    local.wDay = (WORD)fields[2];
    local.wHour = (WORD)fields[3];
    local.wMinute = (WORD)fields[4];
    local.wSecond = (WORD)fields[5];
    SYSTEMTIME utc;
    FILETIME localTime, utcTime;
    // NULL stands for the system's current time zone. Both times become FILETIMEs so that they can
    // be subtracted across day and year ends.
    if (!TzSpecificLocalTimeToSystemTime(NULL, &local, &utc) || !SystemTimeToFileTime(&local, &localTime) ||
        !SystemTimeToFileTime(&utc, &utcTime))
        return false;
    // FILETIME counts units of 100 ns, 600,000,000 to the minute. At UTC+1 the difference is
    // 36,000,000,000, which gives 60. West of UTC the unsigned subtraction wraps, and the cast to
    // int64_t makes it negative.
    int64_t difference = (int64_t)(((uint64_t)localTime.dwHighDateTime << 32 | localTime.dwLowDateTime) -
                                   ((uint64_t)utcTime.dwHighDateTime << 32 | utcTime.dwLowDateTime));
    *minutes = (int)(difference / (60 * 10000000LL));
    return true;
}

uint64_t RandomSeed()
{
    // No source of the system's randomness without another DLL; the places
    // of the windows need only differ from run to run.
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (uint64_t)counter.QuadPart ^ ((uint64_t)now.dwHighDateTime << 32 | now.dwLowDateTime) ^
           ((uint64_t)GetCurrentProcessId() << 40);
}

AccessStatus ReadSmallFile(const std::string &path, size_t limit, std::string *bytes, std::string *detail)
{
    // A symbolic link or another reparse point is opened itself, and then
    // refused, instead of what it points to.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        DWORD attributes = GetFileAttributesA(path.c_str());
        bool directory = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        *detail = directory ? "a directory" : Reason(error);
        return !directory && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                   ? AccessStatus::kMissing
                   : AccessStatus::kOpenFailed;
    }
    // A pipe or a device (CON, NUL) is refused before anything is read
    // from it, which might wait.
    BY_HANDLE_FILE_INFORMATION information;
    // Three states: nullptr accepts the file, a text says why it is refused, and "" says that the
    // system call failed and its last error holds the reason. The order matters, as the attributes
    // can be read only after GetFileInformationByHandle has filled them in.
    const char *refused = nullptr;
    if (GetFileType(file) != FILE_TYPE_DISK)
        refused = "not a regular file";
    else if (!GetFileInformationByHandle(file, &information))
        refused = "";
    else if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        refused = "a symbolic link or another reparse point, which is not followed";
    else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        refused = "a directory";
    // The reason is taken before CloseHandle, which could replace the last error.
    if (refused != nullptr) {
        *detail = *refused != '\0' ? std::string(refused) : Reason(GetLastError());
        CloseHandle(file);
        return AccessStatus::kOpenFailed;
    }
    uint64_t size = (uint64_t)information.nFileSizeHigh << 32 | information.nFileSizeLow;
    bytes->clear();
    char buffer[65536];
    for (;;) {
        // Tested before each read: `size` refuses a file that is too long from the start, `bytes`
        // one that grew after its size was taken.
        if (bytes->size() > limit || size > limit) {
            *detail = std::to_string(std::max<uint64_t>(bytes->size(), size)) + " bytes long, more than " +
                      std::to_string(limit) + " bytes";
            bytes->clear();
            CloseHandle(file);
            return AccessStatus::kOpenFailed;
        }
        DWORD read = 0;
        // One byte over the limit is enough to show that the file is too long, so no more than
        // limit + 1 bytes are ever gathered.
        DWORD want = (DWORD)std::min<size_t>(sizeof buffer, limit + 1 - bytes->size());
        if (!ReadFile(file, buffer, want, &read, NULL)) {
            *detail = Reason(GetLastError());
            CloseHandle(file);
            return AccessStatus::kReadFailed;
        }
        if (read == 0)
            break;
        bytes->append(buffer, read);
    }
    CloseHandle(file);
    return AccessStatus::kOk;
}

namespace {

// Beside `path`, so that the move is a rename on the same volume and not a copy.
std::string WorkingName(const std::string &path)
{
    return path + ".new";
}

// PATH.new made afresh, for writing. CREATE_NEW opens nothing that is there
// already, and with FILE_FLAG_OPEN_REPARSE_POINT a link there counts as
// there, so no link redirects the write; what is found there is removed (a
// link itself, not its target) and the name made again.
HANDLE CreateWorkingFile(const std::string &fresh, std::string *detail)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Sharing mode 0 keeps others from opening the file while it is being written.
        HANDLE file = CreateFileA(fresh.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
        if (file != INVALID_HANDLE_VALUE)
            return file;
        DWORD error = GetLastError();
        // After a successful delete `error` still says the file exists, which sends the loop round
        // again. A delete that finds nothing gives ERROR_FILE_NOT_FOUND, and that is tried again
        // too; anything else, such as access denied, ends it.
        if ((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) && !DeleteFileA(fresh.c_str()))
            error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_NOT_FOUND) {
            *detail = fresh + ": " + Reason(error);
            return INVALID_HANDLE_VALUE;
        }
    }
    *detail = fresh + ": something else makes that file again and again";
    return INVALID_HANDLE_VALUE;
}

}  // namespace

// Until the move at the end, `path` is not touched, so a failure before it leaves the old file
// whole and only PATH.new has to be removed.
bool SaveFileAtomically(const std::string &path, const std::string &bytes, std::string *detail)
{
    std::string fresh = WorkingName(path);
    HANDLE file = CreateWorkingFile(fresh, detail);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    // The chain stops at the first step that fails. Flushing comes before the move, so that the
    // name never passes to bytes still only in memory.
    bool good = WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL) && written == bytes.size() &&
                FlushFileBuffers(file);
    DWORD error = GetLastError();
    // The handle is closed either way, because it was opened without sharing and would block the
    // move and the delete. Its own error counts only if all went well before, so the first reason
    // is kept.
    if (!CloseHandle(file) && good) {
        good = false;
        error = GetLastError();
    }
    if (!good) {
        *detail = fresh + ": " + Reason(error);
        DeleteFileA(fresh.c_str());
        return false;
    }
    // REPLACE_EXISTING lets the move take the place of the old file; WRITE_THROUGH makes the call
    // return only once the move is on disk.
    if (!MoveFileExA(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *detail = path + ": " + Reason(GetLastError());
        DeleteFileA(fresh.c_str());
        return false;
    }
    return true;
}

// Goes through the same CreateWorkingFile as a save, so a directory that refuses new files shows
// here, before there is anything to lose. The handle is closed before the delete, as it shares
// nothing.
bool CheckCanSave(const std::string &path, std::string *detail)
{
    std::string fresh = WorkingName(path);
    HANDLE file = CreateWorkingFile(fresh, detail);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    DeleteFileA(fresh.c_str());
    return true;
}
