// LogTarget.cpp - attributes and directories before the open.

#include "Platform.h"

#include "LogTarget.h"

void PrepareLogTarget(const char *filePath, char directoryPart[kPathBufferSize],
                      char fileNamePart[kPathBufferSize], char fullPath[kPathBufferSize])
{
    int lastSeparator = -1;
    for (int i = 0; filePath[i] != '\0'; ++i)
        if (filePath[i] == kPathSeparator)
            lastSeparator = i;

    // Without a separator there is no directory part: a bare name is opened
    // in the current directory, and on Windows a path written with forward
    // slashes gets no directories made.
    if (lastSeparator < 0) {
        lstrcpyA(fullPath, filePath);
    } else {
        for (int i = 0; i < lastSeparator; ++i)
            directoryPart[i] = filePath[i];
        lstrcpyA(fileNamePart, filePath + lastSeparator);
        lstrcpyA(fullPath, directoryPart);
        lstrcatA(fullPath, fileNamePart);
    }

    // A read-only or hidden log file becomes normal, so that it can be opened
    // for writing. Success means something of that name exists: done.
    if (SetFileAttributesA(fullPath, FILE_ATTRIBUTE_NORMAL))
        return;
    if (lastSeparator < 0)
        return;

    // The file is not there. Its directory may be read-only, or missing along
    // with its parents: create them from the top down, one level at each
    // separator. Prefixes that are no directory to make (a drive, the empty
    // one before a leading separator, a server or share) fail and are passed
    // over; so does every directory that exists already.
    SetFileAttributesA(directoryPart, FILE_ATTRIBUTE_NORMAL);
    for (char *p = directoryPart; *p != '\0'; ++p) {
        if (*p == kPathSeparator) {
            *p = '\0';
            CreateDirectoryA(directoryPart, NULL);
            *p = kPathSeparator;
        }
    }
    CreateDirectoryA(directoryPart, NULL);
}
