// Report.h - the --info summary of a log file, as text or as one JSON object.

#ifndef TARNWHEEL_READER_REPORT_H
#define TARNWHEEL_READER_REPORT_H

#include <string>

#include "LogScan.h"

std::string InfoText(const std::string &path, const LogLayout &layout);
std::string InfoJson(const std::string &path, const LogLayout &layout);

// `text` as a JSON string with its quotes. Bytes of 0x80 and above pass as
// they are: paths are UTF-8 on Linux; on Windows a path in another code page
// gives a string that only a lenient parser takes.
std::string JsonString(const std::string &text);

#endif
