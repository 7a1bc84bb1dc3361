// CallsInFlight.cpp - the descriptors of the log files that calls hold right
// now, closed in any child that the program forks meanwhile.
//
// The lock of a log belongs to its open file (LogLock.cpp), and a child
// forked without exec gets a copy of every descriptor of its parent, those
// of the calls in flight on other threads among them. The parent's call
// gives its lock up explicitly before it closes the file, but if the parent
// dies first (SIGKILL), the open file and its lock live on in the child for
// as long as the child keeps the copy: every other writer of the log would
// wait for it, and fail after the minute. So a fork handler closes, in the
// child, what the calls in flight hold. (The child's close gives up nothing
// of the parent's: the lock stays with the open file while the parent has
// it open.) A program that starts a child through exec loses the copies
// anyway, since the descriptors are close-on-exec.
//
// The descriptors are bits of a fixed map, set and cleared with atomic
// operations: a call waits for nothing here and makes no system call, and
// the map is empty between calls. It covers the first 2^20 descriptors,
// the kernel's default ceiling for a process (fs.nr_open); a log opened as
// a higher one is not closed in a child.
//
// One window remains: a fork between the open and the mark. The fork count
// closes it: it goes up before and after every fork, so a count that is
// odd, or not the one taken before the open, says that a fork may have
// copied the descriptor unmarked. The call then closes that open file
// before it takes any lock on it and opens the log again. It never waits
// for a fork to end, since the fork may wait for something that the
// calling thread holds (the fork handlers of other libraries run after
// this one's).

#include <pthread.h>
#include <unistd.h>

#include "LayerInternal.h"

enum { kTrackedDescriptors = 1 << 20, kBitsPerWord = 64 };

static pthread_once_t installOnce = PTHREAD_ONCE_INIT;
static uint64_t marked[kTrackedDescriptors / kBitsPerWord];
static unsigned highestWord;   // of `marked` that a bit was ever set in
static unsigned long forks;

static void BeforeFork(void)
{
    __atomic_fetch_add(&forks, 1, __ATOMIC_SEQ_CST);
}

static void AfterForkInParent(void)
{
    __atomic_fetch_add(&forks, 1, __ATOMIC_SEQ_CST);
}

// The child has one thread, this one, and none of the calls in flight: their
// descriptors go, and with them the child's part in their locks.
static void AfterForkInChild(void)
{
    forks += 1;
    for (unsigned word = 0; word <= highestWord; ++word) {
        for (uint64_t bits = marked[word]; bits != 0; bits &= bits - 1)
            close((int)(word * kBitsPerWord + (unsigned)__builtin_ctzll(bits)));
        marked[word] = 0;
    }
}

static void InstallForkHandlers(void)
{
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

unsigned long ForksSoFar(void)
{
    pthread_once(&installOnce, InstallForkHandlers);
    return __atomic_load_n(&forks, __ATOMIC_SEQ_CST);
}

// The highest word goes up before its bit is set, so that a child's copy
// has no bit set beyond it; it only grows, and is written rarely, so that a
// call costs one atomic operation here and one to take the mark off.
bool MarkCallsFile(int descriptor, unsigned long forksBefore)
{
    if (descriptor >= 0 && descriptor < kTrackedDescriptors) {
        unsigned word = (unsigned)descriptor / kBitsPerWord;
        unsigned highest = __atomic_load_n(&highestWord, __ATOMIC_RELAXED);
        while (word > highest && !__atomic_compare_exchange_n(&highestWord, &highest, word, true,
                                                              __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
        }
        __atomic_fetch_or(&marked[word], (uint64_t)1 << (descriptor % kBitsPerWord), __ATOMIC_SEQ_CST);
    }
    return forksBefore % 2 == 0 && __atomic_load_n(&forks, __ATOMIC_SEQ_CST) == forksBefore;
}

void UnmarkCallsFile(int descriptor)
{
    if (descriptor < 0 || descriptor >= kTrackedDescriptors)
        return;
    __atomic_fetch_and(&marked[descriptor / kBitsPerWord],
                       ~((uint64_t)1 << (descriptor % kBitsPerWord)), __ATOMIC_RELEASE);
}
