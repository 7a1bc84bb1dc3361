// LockName.h - the name of the named mutex that writers of one log file take.

#ifndef TARNWHEEL_READER_LOCK_NAME_H
#define TARNWHEEL_READER_LOCK_NAME_H

#include <string>

// The path exactly as spelled, with every path separator (a backslash on
// Windows, a slash on Linux) turned into a hyphen and nothing else changed:
// "C:\Logs\app.log" gives "C:-Logs-app.log", "/var/log/app.log" gives
// "-var-log-app.log". The same
// file spelled another way ("c:\logs\APP.LOG", a relative path) gives another
// name, as it does for the writers, so the reader must be given the spelling
// the writers use.
std::string LockNameForPath(const std::string &path);

#endif
