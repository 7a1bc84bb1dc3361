/* LogDemo.c - an example caller in C, linked against the import library.
 *
 * LogDemo FILE [COUNT]: logs COUNT blocks (default 5) of 300 KiB to FILE with
 * a limit of 1 MiB, so that the fourth wraps to the front.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Tarnwheel.h"

static char block[300 * 1024];

int main(int argc, char **argv)
{
    int count = argc > 2 ? atoi(argv[2]) : 5;
    int i;
    if (argc < 2) {
        fprintf(stderr, "usage: LogDemo FILE [COUNT]\n");
        return 2;
    }
    for (i = 0; i < count; ++i) {
        DWORD error = 0;
        int n = snprintf(block, sizeof block, "block %d of %d\r\n", i + 1, count);
        memset(block + n, 'a' + i % 26, sizeof block - n);
        if (!LogDataToDisk(argv[1], block, sizeof block, "LogDemo header\r\n", 1, &error)) {
            fprintf(stderr, "LogDataToDisk failed with error %lu\n", (unsigned long)error);
            return 1;
        }
        printf("logged block %d of %d (%u bytes)\n", i + 1, count, (unsigned)sizeof block);
    }
    return 0;
}
