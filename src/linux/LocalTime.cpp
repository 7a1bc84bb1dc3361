// LocalTime.cpp - the local date and time as Windows gives it, from the
// system clock and the time zone the C library knows (TZ, /etc/localtime).

#include <string.h>
#include <time.h>

#include "Kernel32.h"

void GetLocalTime(SYSTEMTIME *time)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec;
    struct tm local;
    // Fails only for a clock beyond any calendar the library can show; the
    // fields then read 1900-00-00, as Windows has no failure to report.
    if (localtime_r(&seconds, &local) == NULL)
        memset(&local, 0, sizeof local);
    time->wYear = (WORD)(local.tm_year + 1900);
    time->wMonth = (WORD)(local.tm_mon + 1);
    time->wDayOfWeek = (WORD)local.tm_wday;
    time->wDay = (WORD)local.tm_mday;
    time->wHour = (WORD)local.tm_hour;
    time->wMinute = (WORD)local.tm_min;
    time->wSecond = (WORD)local.tm_sec;
    time->wMilliseconds = (WORD)(now.tv_nsec / 1000000);
}
