// GuardedFrame.h - runs a function under a structured exception handler.

#ifndef TARNWHEEL_GUARDED_FRAME_H
#define TARNWHEEL_GUARDED_FRAME_H

#include "Platform.h"

typedef BOOL (__cdecl *GuardedBody)(void *context);

// Calls body(context) and returns its result. A processor exception raised
// inside it (an access violation, say) is caught: the body is abandoned where
// it stood and RunGuarded returns FALSE. What the body had acquired must be
// reachable from `context`, so that the caller can release it afterwards.
extern "C" BOOL __cdecl RunGuarded(GuardedBody body, void *context);

#endif
