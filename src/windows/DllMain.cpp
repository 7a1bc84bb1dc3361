// DllMain.cpp - the module's entry point. All work happens inside
// LogDataToDisk; loading and unloading do nothing.

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
