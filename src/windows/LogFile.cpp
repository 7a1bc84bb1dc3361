// LogFile.cpp - the file work of one call on Windows, with the KERNEL32
// calls in the order the call has always made them: the target, the open,
// a read of the control record that leaves the position at 12, seeks and
// writes from the caller's memory and the call's own buffers, each write
// counted as the system reports it.

#include "LogFile.h"

#include "LogLock.h"
#include "LogTarget.h"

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

// The header text, if there is one, at the current position.
static DWORD WriteHeaderText(HANDLE file, const LogBlockPieces *pieces, DWORD *position)
{
    if (pieces->headerLength == 0)
        return ERROR_SUCCESS;
    DWORD written = 0;
    DWORD error = WriteBytes(file, pieces->header, pieces->headerLength, &written);
    *position += written;
    return error;
}

DWORD OpenLogFile(const char *path, char directoryPart[kPathBufferSize],
                  char fileNamePart[kPathBufferSize], char fullPath[kPathBufferSize],
                  HANDLE volatile *file, HANDLE volatile *)
{
    PrepareLogTarget(path, directoryPart, fileNamePart, fullPath);

    // Others may read the file meanwhile, nothing more. Only a file on disk
    // will do: a pipe or a device would block the read of the control
    // record with the lock held, or swallow the blocks.
    HANDLE opened = CreateFileA(fullPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (opened == INVALID_HANDLE_VALUE || opened == NULL)
        return GetLastError();
    *file = opened;
    if (GetFileType(opened) != FILE_TYPE_DISK)
        return ERROR_BAD_FILE_TYPE;
    return ERROR_SUCCESS;
}

DWORD ReadControlRecord(HANDLE file, unsigned char record[kControlRecordSize], DWORD *bytesRead)
{
    if (!ReadFile(file, record, kControlRecordSize, bytesRead, NULL))
        return GetLastError();
    return ERROR_SUCCESS;
}

DWORD WriteBlockAndMarker(HANDLE file, const LogBlockPieces *pieces,
                          unsigned char record[kControlRecordSize], LogEndMarker *marker,
                          DWORD *position)
{
    DWORD error = ERROR_SUCCESS;
    DWORD written = 0;
    switch (pieces->placement) {
    case kPlaceFreshStart:
        if ((error = SeekTo(file, 0)) != ERROR_SUCCESS)
            return error;
        MakeFreshControlRecord(record);
        if ((error = WriteBytes(file, record, kControlRecordSize, &written)) != ERROR_SUCCESS)
            return error;
        *position = written;
        if ((error = WriteHeaderText(file, pieces, position)) != ERROR_SUCCESS)
            return error;
        break;
    case kPlaceDataAreaStart:
        // The read has left the position at 12.
        *position = kDataAreaStart;
        if ((error = WriteHeaderText(file, pieces, position)) != ERROR_SUCCESS)
            return error;
        break;
    case kPlaceContinue:
        if ((error = SeekTo(file, pieces->start)) != ERROR_SUCCESS)
            return error;
        *position = pieces->start;
        break;
    }

    // The block, in one write straight from the caller's memory.
    if ((error = WriteBytes(file, pieces->block, pieces->blockLength, &written)) != ERROR_SUCCESS)
        return error;
    *position += written;

    // The end marker with the local time read now, right after the block;
    // the next block will be written over it.
    DWORD markerLength = StampEndMarker(marker);
    return WriteBytes(file, marker->text, markerLength, &written);
}

DWORD WriteControlRecord(HANDLE file, const unsigned char record[kControlRecordSize])
{
    DWORD error = SeekTo(file, 0);
    if (error != ERROR_SUCCESS)
        return error;
    DWORD written = 0;
    return WriteBytes(file, record, kControlRecordSize, &written);
}

DWORD CloseLogFile(HANDLE volatile *file, HANDLE volatile *lock)
{
    DWORD error = ERROR_SUCCESS;
    HANDLE opened = *file;
    if (opened != NULL) {
        *file = NULL;
        if (!CloseHandle(opened))
            error = GetLastError();
    }
    if (*lock != NULL)
        GiveUpLogLock(lock);
    return error;
}
