// Platform.h - the one place where the writer learns which system it runs on.
// On Windows the operations come from KERNEL32; elsewhere from the project's
// own layer under src/linux/, which provides the same few calls by the same
// names, so that every writer source builds unchanged for both.

#ifndef TARNWHEEL_PLATFORM_H
#define TARNWHEEL_PLATFORM_H

#ifdef _WIN32
#include <windows.h>
#else
#include "linux/Kernel32.h"
#endif

// What separates directories in a path, for Windows's lock name and the
// directory walk alike.
#ifdef _WIN32
enum { kPathSeparator = '\\' };
#else
enum { kPathSeparator = '/' };
#endif

#endif
