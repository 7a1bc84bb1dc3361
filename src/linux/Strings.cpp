// Strings.cpp - the two string routines the writer uses. As on Windows, a
// NULL counts as an empty text.

#include "Kernel32.h"

static int TextLength(const char *text)
{
    if (text == NULL)
        return 0;
    int length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

char *lstrcpyA(char *destination, const char *source)
{
    if (destination == NULL || source == NULL)
        return NULL;
    char *cursor = destination;
    while ((*cursor++ = *source++) != '\0') {
    }
    return destination;
}

char *lstrcatA(char *destination, const char *source)
{
    if (destination == NULL || source == NULL)
        return NULL;
    lstrcpyA(destination + TextLength(destination), source);
    return destination;
}
