// LockName.cpp - the writers' rule for the lock's name, kept in one place.

#include "LockName.h"

#ifdef _WIN32
static const char kPathSeparator = '\\';
#else
static const char kPathSeparator = '/';
#endif

std::string LockNameForPath(const std::string &path)
{
    std::string name = path;
    for (char &c : name)
        if (c == kPathSeparator)
            c = '-';
    return name;
}
