/*
 * ImportingCaller.c - a caller that declares the call itself, imported the
 * MSVC way: the compiler calls through __imp__LogDataToDisk@24, which the
 * import library must resolve to the DLL's undecorated export.
 */
#include <windows.h>

__declspec(dllimport) BOOL WINAPI LogDataToDisk(const char *filePath, const void *data,
                                                DWORD dataSize, const char *headerText,
                                                DWORD maxSizeMB, DWORD *errorCode);

int main(void)
{
    static const char block[] = "hello\r\n";
    DWORD error = 0;
    if (!LogDataToDisk("C:\\Logs\\app.log", block, sizeof block - 1, "app 1.0 log\r\n", 10, &error))
        return (int)error;
    return 0;
}
