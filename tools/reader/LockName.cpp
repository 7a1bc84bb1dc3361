// LockName.cpp - the writers' rule for the lock's name, kept in one place.

#include "LockName.h"

std::string LockNameForPath(const std::string &path)
{
    std::string name = path;
    for (char &c : name)
        if (c == '\\')
            c = '-';
    return name;
}
