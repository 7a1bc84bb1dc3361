// GuardedFrame.cpp - the guarded frame on Linux: a fault inside the call ends
// it with FALSE, as the structured exception frame does on Windows.
//
// A library lives inside someone else's process, among threads and signal
// handlers it did not write. So the handler for SIGSEGV and SIGBUS is
// installed once, the first time a call runs, and it takes only what is
// surely the call's own fault: one that the kernel raised (si_code > 0: not a
// signal sent with kill, tgkill or sigqueue), at an instruction of this
// library's own code, on a thread that is inside a call. That thread has a
// recovery point of its own (thread-local, set by sigsetjmp). Everything
// else (a signal handler of the program's that interrupted a call and
// faults in its own code, a fault in another library, a SIGSEGV sent from
// outside) goes where it would have gone without this library: to the
// handler that was there before, nowhere if the program ignored the signal,
// or to the default action.
//
// The recovery point is thread-local with the initial-exec model, so that the
// handler reads it without any allocation, whichever thread faults. The
// library is linked with -z nodelete: the handler must stay where it is
// after a dlclose, since the process keeps it installed.

#include <link.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <ucontext.h>

#include "GuardedFrame.h"

static pthread_once_t installOnce = PTHREAD_ONCE_INIT;
static struct sigaction previousSegv;
static struct sigaction previousBus;
static __thread sigjmp_buf *recoveryPoint __attribute__((tls_model("initial-exec")));

// The executable part of the object that holds this code: [start, end).
static uintptr_t ownCodeStart;
static uintptr_t ownCodeEnd;

static int FindOwnCode(struct dl_phdr_info *object, size_t, void *)
{
    uintptr_t here = (uintptr_t)&FindOwnCode;
    for (int i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = object->dlpi_phdr[i];
        uintptr_t start = object->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) && start <= here &&
            here < start + segment.p_memsz) {
            ownCodeStart = start;
            ownCodeEnd = start + segment.p_memsz;
            return 1;
        }
    }
    return 0;
}

static uintptr_t ProgramCounterOf(const void *context)
{
    const ucontext_t *machine = (const ucontext_t *)context;
#if defined(__x86_64__)
    return (uintptr_t)machine->uc_mcontext.gregs[REG_RIP];
#elif defined(__i386__)
    return (uintptr_t)machine->uc_mcontext.gregs[REG_EIP];
#elif defined(__aarch64__)
    return (uintptr_t)machine->uc_mcontext.pc;
#else
#error "the guarded frame needs the program counter of a fault on this processor"
#endif
}

// A fault: raised by the kernel for the instruction that was running
// (si_code > 0: not sent with kill, tgkill or sigqueue), and not the
// kernel's notice of a memory error elsewhere (BUS_MCEERR_AO), which it
// sends whenever it finds one.
static bool IsFault(int signalNumber, const siginfo_t *info)
{
    return info->si_code > 0 && !(signalNumber == SIGBUS && info->si_code == BUS_MCEERR_AO);
}

// A fault of the call itself: at an instruction of this library, on a
// thread inside a call.
static bool IsCallsOwnFault(int signalNumber, const siginfo_t *info, const void *context)
{
    if (recoveryPoint == NULL || !IsFault(signalNumber, info))
        return false;
    uintptr_t pc = ProgramCounterOf(context);
    return ownCodeStart <= pc && pc < ownCodeEnd;
}

// What the program would have got without this library: its own handler; a
// signal it ignores, ignored; and otherwise the default action. A fault the
// program ignores is no exception: the kernel takes the default action for
// one whatever the handler, since the instruction cannot go on.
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
    bool fault = IsFault(signalNumber, info);
    if (previous->sa_handler == SIG_IGN && !fault)
        return;
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signalNumber, &fallback, NULL);
    // A signal sent is sent again, now to the default action. A fault needs
    // nothing more: on return the instruction runs again and faults again.
    if (!fault)
        raise(signalNumber);
}

static void OnFault(int signalNumber, siginfo_t *info, void *context)
{
    if (!IsCallsOwnFault(signalNumber, info, context)) {
        PassOn(signalNumber, info, context);
        return;
    }
    sigjmp_buf *point = recoveryPoint;
    recoveryPoint = NULL;
    siglongjmp(*point, 1);
}

static void InstallFaultHandler(void)
{
    dl_iterate_phdr(FindOwnCode, NULL);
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

// What BorrowCallingThread gives back, bit by bit.
enum { kCancelWasOn = 1, kSegvWasBlocked = 2, kBusWasBlocked = 4 };

static void FaultSignals(sigset_t *signals)
{
    sigemptyset(signals);
    sigaddset(signals, SIGSEGV);
    sigaddset(signals, SIGBUS);
}

// A fault signal that the thread blocks is no less raised by the kernel, but
// then with its handler put back to the default and the signal unblocked: the
// process dies. Worker threads of programs that take their signals with
// sigwait block everything, so the call unblocks the two for its duration.
// pthread_setcancelstate makes no system call; the mask costs one, and a
// second afterwards only where the thread blocked either signal.
DWORD BorrowCallingThread(void)
{
    DWORD borrowed = 0;
    int cancel = PTHREAD_CANCEL_DISABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
    if (cancel == PTHREAD_CANCEL_ENABLE)
        borrowed |= kCancelWasOn;
    sigset_t faults, before;
    FaultSignals(&faults);
    if (pthread_sigmask(SIG_UNBLOCK, &faults, &before) == 0) {
        if (sigismember(&before, SIGSEGV) == 1)
            borrowed |= kSegvWasBlocked;
        if (sigismember(&before, SIGBUS) == 1)
            borrowed |= kBusWasBlocked;
    }
    return borrowed;
}

// The mask first: a cancellation that was asked for meanwhile takes effect
// at the thread's next cancellation point, or, where the thread takes
// cancellation at any time, once it is on again.
void GiveBackCallingThread(DWORD borrowed)
{
    if (borrowed & (kSegvWasBlocked | kBusWasBlocked)) {
        sigset_t blocked;
        sigemptyset(&blocked);
        if (borrowed & kSegvWasBlocked)
            sigaddset(&blocked, SIGSEGV);
        if (borrowed & kBusWasBlocked)
            sigaddset(&blocked, SIGBUS);
        pthread_sigmask(SIG_BLOCK, &blocked, NULL);
    }
    if (borrowed & kCancelWasOn)
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
}

// A stack overflow on Linux is a SIGSEGV on the guard of the thread's stack,
// which the handler could take only on an alternate signal stack of the
// program's; nothing is touched ahead of it.
extern "C" void __cdecl ProbeCallStack(void)
{
}

extern "C" BOOL __cdecl RunGuarded(GuardedBody body, void *context)
{
    pthread_once(&installOnce, InstallFaultHandler);

    // The signal mask is not saved with the point (that would cost a system
    // call on every call); the handler runs with nothing more blocked, and
    // GiveBackCallingThread puts back what the thread blocked before.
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
