// GuardedFrame.cpp - the guarded frame on Linux: a fault inside the call ends
// it with FALSE, as the structured exception frame does on Windows.
//
// A library lives inside someone else's process, among threads and signal
// handlers it did not write. So the handler for SIGSEGV and SIGBUS is
// installed once, the first time a call runs, and it recovers only a thread
// that is inside a call: that thread has a recovery point of its own
// (thread-local, set by sigsetjmp). A fault anywhere else goes on to the
// handler that was there before, or, if there was none, kills the process as
// it would have without this library.
//
// The recovery point is thread-local with the initial-exec model, so that the
// handler reads it without any allocation, whichever thread faults.

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stddef.h>

#include "GuardedFrame.h"

static pthread_once_t installOnce = PTHREAD_ONCE_INIT;
static struct sigaction previousSegv;
static struct sigaction previousBus;
static __thread sigjmp_buf *recoveryPoint __attribute__((tls_model("initial-exec")));

static void PassOn(int signalNumber, siginfo_t *info, void *context)
{
    const struct sigaction *previous = signalNumber == SIGSEGV ? &previousSegv : &previousBus;
    if (previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN) {
        if (previous->sa_flags & SA_SIGINFO)
            previous->sa_sigaction(signalNumber, info, context);
        else
            previous->sa_handler(signalNumber);
        return;
    }
    // No handler before us (ignoring a fault is not possible either): the
    // default action, as if this library had never been loaded. Raised again
    // for a signal that another process sent; a real fault would recur anyway.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signalNumber, &fallback, NULL);
    raise(signalNumber);
}

static void OnFault(int signalNumber, siginfo_t *info, void *context)
{
    sigjmp_buf *point = recoveryPoint;
    if (point == NULL) {
        PassOn(signalNumber, info, context);
        return;
    }
    recoveryPoint = NULL;
    siglongjmp(*point, 1);
}

static void InstallFaultHandler(void)
{
    struct sigaction action = {};
    action.sa_sigaction = OnFault;
    // SA_NODEFER: the jump back leaves the handler without sigreturn, and the
    // signal must not stay blocked for the next fault. SA_ONSTACK: on the
    // host's alternate signal stack, if it has one.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previousSegv);
    sigaction(SIGBUS, &action, &previousBus);
}

extern "C" BOOL __cdecl RunGuarded(GuardedBody body, void *context)
{
    pthread_once(&installOnce, InstallFaultHandler);

    // The signal mask is not saved with the point (that would cost a system
    // call on every call); the handler runs with nothing more blocked.
    sigjmp_buf point;
    sigjmp_buf *outer = recoveryPoint;
    if (sigsetjmp(point, 0) != 0) {
        recoveryPoint = outer;
        return FALSE;
    }
    recoveryPoint = &point;
    BOOL result = body(context);
    recoveryPoint = outer;
    return result;
}
