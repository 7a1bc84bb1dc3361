// LogDataToDisk.cpp - the exported call: one block, its end marker and the
// updated control record, written under the file's lock, inside a guarded
// frame that gives back the file and then the lock on every way out.

#include "Platform.h"

#include "GuardedFrame.h"
#include "LogFile.h"
#include "LogFormat.h"
#include "LogLock.h"
#include "LogPath.h"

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
    LogEndMarker marker;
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

// The steps of one call, in order. Returns TRUE when all were done; on FALSE
// the error code is stored and whatever is still held is left to the frame.
static BOOL __cdecl WriteLogBlock(void *context)
{
    LogCall *call = (LogCall *)context;
    DWORD error = ERROR_SUCCESS;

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

    // 4, 5. The target and the open: a file that stores what is written,
    //    opened for reading and writing; others may read it meanwhile,
    //    nothing more. Linux: the file's own lock as well, before anything
    //    of the file is read; every writer of this file waits for it,
    //    whatever path it took there. (Windows holds the path's lock since
    //    step 3.)
    if ((error = OpenLogFile(call->path, call->directoryPart, call->fileNamePart, call->fullPath,
                             &call->file, &call->lock)) != ERROR_SUCCESS)
        return Fail(call, error);
    HANDLE file = call->file;

    // 6. The control record, and where the block goes.
    DWORD bytesRead = 0;
    if ((error = ReadControlRecord(file, call->record, &bytesRead)) != ERROR_SUCCESS)
        return Fail(call, error);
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
    LogBlockPieces pieces = {placement, placement == kPlaceFreshStart ? 0u : offset,
                             call->headerText, (DWORD)headerLength,   // below 4 GiB, as just seen
                             call->data, call->dataSize};

    // 8, 9. The block, in one write straight from the caller's memory, and
    //    the end marker with the local time right after it; the next block
    //    will be written over the marker.
    if ((error = WriteBlockAndMarker(file, &pieces, call->record, &call->marker,
                                     &call->position)) != ERROR_SUCCESS)
        return Fail(call, error);

    // 10. The control record last: until it is written, the file still
    //     describes the previous block.
    SetControlRecordOffset(call->record, call->position);
    if ((error = WriteControlRecord(file, call->record)) != ERROR_SUCCESS)
        return Fail(call, error);

    // 11. The file and the lock given back. Some file systems (network and
    //     FUSE ones) report a write that failed late only when the file is
    //     closed: the blocks may then be lost, and the call fails with that
    //     error.
    if ((error = CloseLogFile(&call->file, &call->lock)) != ERROR_SUCCESS)
        return Fail(call, error);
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

    // The thread as the call needs it until everything is given back (on
    // Linux: no cancellation, the fault signals unblocked), and as the caller
    // had it afterwards.
    DWORD borrowed = BorrowCallingThread();
    BOOL result = RunGuarded(WriteLogBlock, &call);

    // However the steps ended, a failure, a fault or success, give back what
    // is still held. After a failure the call has failed already, so what
    // the close says is not asked.
    if (call.file != NULL || call.lock != NULL)
        CloseLogFile(&call.file, &call.lock);
    GiveBackCallingThread(borrowed);
    return result;
}
