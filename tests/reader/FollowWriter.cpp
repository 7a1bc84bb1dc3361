// FollowWriter.cpp - the writer process of the follow test.
//
// FollowWriter FILE LOGGED GO: logs the batches of FollowPlan.h to FILE
// through Tarnwheel.dll; after each it sets the event LOGGED and waits for GO.
// Exits 0 when every call succeeded, 1 when one failed (a sharing error from
// a reader's open among them), 2 on bad use, 3 when GO never came.

#include <windows.h>

#include <stdio.h>

#include "FollowPlan.h"
#include "LogComposer.h"
#include "Tarnwheel.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: FollowWriter FILE LOGGED GO\n");
        return 2;
    }
    HMODULE module = LoadLibraryA("Tarnwheel.dll");
    LogDataToDiskProc logDataToDisk =
        module == NULL ? NULL : (LogDataToDiskProc)(void *)GetProcAddress(module, "LogDataToDisk");
    HANDLE logged = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
    if (logDataToDisk == NULL || logged == NULL || go == NULL) {
        fprintf(stderr, "FollowWriter: no DLL or no events: %lu\n", GetLastError());
        return 2;
    }
    for (const std::vector<FollowBlock> &batch : FollowBatches()) {
        for (const FollowBlock &block : batch) {
            std::string bytes = TestBlock(block.size, block.seed);
            DWORD error = 0;
            if (!logDataToDisk(argv[1], bytes.data(), (DWORD)bytes.size(), kFollowHeader, kFollowLimitMB, &error)) {
                fprintf(stderr, "FollowWriter: block %u failed with error %lu\n", block.seed, error);
                return 1;
            }
        }
        SetEvent(logged);
        if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0)
            return 3;
    }
    return 0;
}
