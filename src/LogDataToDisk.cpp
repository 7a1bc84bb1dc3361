// LogDataToDisk.cpp - the exported call: one block, its end marker and the
// updated control record, written under the file's lock, inside a guarded
// frame that gives back the file and then the lock on every way out.

#include "Platform.h"

#include "GuardedFrame.h"
#include "LogFormat.h"
#include "LogLock.h"
#include "LogPath.h"
#include "LogTarget.h"

// Everything one call holds. It lives on the caller's stack, zero-filled at
// entry; the module has no other state. The handles are volatile so that each
// store is in memory before the next step runs: after a fault, the release
// below sees exactly what was held.
struct LogCall {
    const char *filePath;
    const void *data;
    DWORD dataSize;
    const char *headerText;
    DWORD maxSizeMB;
    DWORD *errorCode;

    HANDLE volatile lock;                     // set once owned
    HANDLE volatile file;
    DWORD position;                           // running write position
    unsigned char record[kControlRecordSize];
    char path[kPathBufferSize];               // filePath, copied once
    char lockName[kPathBufferSize];
    char directoryPart[kPathBufferSize];
    char fileNamePart[kPathBufferSize];
    char fullPath[kPathBufferSize];
    char timestamp[kTextBufferSize];
    char marker[kTextBufferSize];
    SYSTEMTIME localTime;
};

// Stays below one page, so the frame needs no stack probe.
static_assert(sizeof(LogCall) < 4096, "call state fits one stack page");

static BOOL Fail(LogCall *call, DWORD error)
{
    *call->errorCode = error;
    return FALSE;
}

// One byte of the caller's memory. The read is volatile so that no compiler
// turns a loop of them into a call of the C library's strlen or memcpy: the
// fault of an unreadable byte must happen in this module's own code, where
// the guarded frame takes it (on Linux a fault in another library's code is
// that library's, not the call's), and on Windows no such library is there.
static inline char CallerByte(const char *text, size_t index)
{
    return ((const volatile char *)text)[index];
}

// Copies the caller's path into `copy`, reading each byte once and none past
// the buffer's size. Returns its length, or kPathBufferSize when no
// terminator came within the buffer (the copy is then unterminated and must
// not be used).
static DWORD CopyPath(char copy[kPathBufferSize], const char *path)
{
    DWORD length = 0;
    while (length < kPathBufferSize && (copy[length] = CallerByte(path, length)) != '\0')
        ++length;
    return length;
}

// Length of a text measured by the module itself. The system's lstrlenA
// catches an access violation on its own and returns 0, which would pass a
// header that runs into an unreadable page for an empty one; here the fault
// reaches the guarded frame, on every system alike. In the pointer's width:
// a 64-bit caller's text may be longer than a DWORD counts.
static size_t TextLength(const char *text)
{
    size_t length = 0;
    while (CallerByte(text, length) != '\0')
        ++length;
    return length;
}

static DWORD WriteBytes(HANDLE file, const void *bytes, DWORD length, DWORD *written)
{
    if (!WriteFile(file, bytes, length, written, NULL))
        return GetLastError();
    return ERROR_SUCCESS;
}

// Moves the file position. Positions stay below 2^31, so the failure value is
// no valid result; the last error still decides, as the system documents.
static DWORD SeekTo(HANDLE file, DWORD position)
{
    if (SetFilePointer(file, (LONG)position, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        DWORD error = GetLastError();
        if (error != NO_ERROR)
            return error;
    }
    return ERROR_SUCCESS;
}

// Writes the header text of `length` bytes, if there is one, at the current
// position.
static DWORD WriteHeaderText(LogCall *call, DWORD length)
{
    if (length == 0)
        return ERROR_SUCCESS;
    DWORD written = 0;
    DWORD error = WriteBytes(call->file, call->headerText, length, &written);
    call->position += written;
    return error;
}

// After a failure or a fault: the call has failed already, so what the close
// says is not asked.
static void CloseLogFile(LogCall *call)
{
    HANDLE file = call->file;
    call->file = NULL;
    CloseHandle(file);
}

// The steps of one call, in order. Returns TRUE when all were done; on FALSE
// the error code is stored and whatever is still held is left to the frame.
static BOOL __cdecl WriteLogBlock(void *context)
{
    LogCall *call = (LogCall *)context;
    DWORD error = ERROR_SUCCESS;
    DWORD written = 0;

    // 1. Success unless a step below says otherwise. An unwritable errorCode
    //    faults here, before anything is touched. On Windows the stack that
    //    the rest of the call needs is touched now too: a thread about to
    //    run out of it overflows here, holding nothing.
    *call->errorCode = ERROR_SUCCESS;
    ProbeCallStack();

    // 2. Arguments. The path is measured and copied in one pass that reads
    //    nothing past its buffer; everything after works from the copy, so
    //    a caller that changes its string meanwhile cannot make it longer.
    if (call->data == NULL || call->filePath == NULL || call->dataSize == 0 ||
        call->maxSizeMB == 0)
        return Fail(call, ERROR_INVALID_PARAMETER);
    DWORD pathLength = CopyPath(call->path, call->filePath);
    if (pathLength == 0 || pathLength > kMaxPathLength)
        return Fail(call, ERROR_INVALID_PARAMETER);

    // 3. Windows: the path's lock. From here on, no other caller naming this
    //    path touches the file. (Linux locks the file itself, once it is
    //    open: step 5.)
    if ((error = LockLogPath(call->path, call->lockName, &call->lock)) != ERROR_SUCCESS)
        return Fail(call, error);

    // 4. The target: attributes and directories, so that the open can succeed.
    PrepareLogTarget(call->path, call->directoryPart, call->fileNamePart, call->fullPath);

    // 5. Open or create the file; others may read it meanwhile, nothing more.
    //    Only a file on disk will do: a pipe or a device would block the
    //    read below with the lock held, or swallow the blocks.
    HANDLE file = CreateFileA(call->fullPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                              NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE || file == NULL)
        return Fail(call, GetLastError());
    call->file = file;
    if (GetFileType(file) != FILE_TYPE_DISK)
        return Fail(call, ERROR_BAD_FILE_TYPE);
    //    Linux: the file's lock, before anything of it is read. Every writer
    //    of this file waits for it, whatever path it took there. (Windows
    //    holds the path's lock since step 3.)
    if ((error = LockLogFile(file, &call->lock)) != ERROR_SUCCESS)
        return Fail(call, error);

    // 6. The control record, and where the block goes.
    DWORD bytesRead = 0;
    if (!ReadFile(file, call->record, kControlRecordSize, &bytesRead, NULL))
        return Fail(call, GetLastError());
    uint32_t offset = 0;
    LogPlacement placement =
        PlaceBlock(bytesRead, call->record, call->dataSize, call->maxSizeMB, &offset);

    // 7. Place the block. A fresh start and a wrap put the header text first;
    //    it is measured before anything is written, so that an unreadable
    //    one faults into the frame with the file as it was. A block that
    //    would end where the control record's offset cannot say fails with
    //    the file as it was too, instead of leaving a W that wrapped round.
    size_t headerLength = 0;
    if (placement != kPlaceContinue && call->headerText != NULL)
        headerLength = TextLength(call->headerText);
    uint64_t start = placement == kPlaceContinue ? offset : kDataAreaStart + (uint64_t)headerLength;
    if (!BlockFitsOffsetField(start, call->dataSize))
        return Fail(call, ERROR_FILE_TOO_LARGE);
    DWORD headerBytes = (DWORD)headerLength;   // below 4 GiB, as just seen
    switch (placement) {
    case kPlaceFreshStart:
        if ((error = SeekTo(file, 0)) != ERROR_SUCCESS)
            return Fail(call, error);
        MakeFreshControlRecord(call->record);
        if ((error = WriteBytes(file, call->record, kControlRecordSize, &written)) != ERROR_SUCCESS)
            return Fail(call, error);
        call->position = written;
        if ((error = WriteHeaderText(call, headerBytes)) != ERROR_SUCCESS)
            return Fail(call, error);
        break;
    case kPlaceDataAreaStart:
        // The read has left the position at 12.
        call->position = kDataAreaStart;
        if ((error = WriteHeaderText(call, headerBytes)) != ERROR_SUCCESS)
            return Fail(call, error);
        break;
    case kPlaceContinue:
        if ((error = SeekTo(file, offset)) != ERROR_SUCCESS)
            return Fail(call, error);
        call->position = offset;
        break;
    }

    // 8. The block, in one write straight from the caller's memory.
    if ((error = WriteBytes(file, call->data, call->dataSize, &written)) != ERROR_SUCCESS)
        return Fail(call, error);
    call->position += written;

    // 9. The end marker with the local time, right after the block; the next
    //    block will be written over it.
    GetLocalTime(&call->localTime);
    LogLocalTime now = {call->localTime.wYear, call->localTime.wMonth, call->localTime.wDay,
                        call->localTime.wHour, call->localTime.wMinute, call->localTime.wSecond};
    FormatTimestamp(call->timestamp, now);
    DWORD markerLength = BuildEndMarker(call->marker, call->timestamp);
    if ((error = WriteBytes(file, call->marker, markerLength, &written)) != ERROR_SUCCESS)
        return Fail(call, error);

    // 10. The control record last: until it is written, the file still
    //     describes the previous block.
    if ((error = SeekTo(file, 0)) != ERROR_SUCCESS)
        return Fail(call, error);
    SetControlRecordOffset(call->record, call->position);
    if ((error = WriteBytes(file, call->record, kControlRecordSize, &written)) != ERROR_SUCCESS)
        return Fail(call, error);

    // 11. File first, then lock. Some file systems (network and FUSE ones)
    //     report a write that failed late only when the file is closed: the
    //     blocks may then be lost, and the call fails with that error. The
    //     handle is gone either way; the lock is given up after the frame.
    call->file = NULL;
    if (!CloseHandle(file))
        return Fail(call, GetLastError());
    GiveUpLogLock(&call->lock);
    return TRUE;
}

extern "C" BOOL WINAPI LogDataToDisk(const char *filePath, const void *data, DWORD dataSize,
                                     const char *headerText, DWORD maxSizeMB, DWORD *errorCode)
{
    if (errorCode == NULL)
        return FALSE;

    LogCall call = {};
    call.filePath = filePath;
    call.data = data;
    call.dataSize = dataSize;
    call.headerText = headerText;
    call.maxSizeMB = maxSizeMB;
    call.errorCode = errorCode;

    BOOL result = RunGuarded(WriteLogBlock, &call);

    // However the steps ended, a failure, a fault or success, give back what
    // is still held: the file first, then the lock.
    if (call.file != NULL)
        CloseLogFile(&call);
    if (call.lock != NULL)
        GiveUpLogLock(&call.lock);
    return result;
}
