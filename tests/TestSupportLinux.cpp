// TestSupportLinux.cpp - the test shim on Linux: libtarnwheel.so loaded by
// file name, scratch directories under the temporary directory (unique per
// run), files, pages that fault, and the lock seen from outside.

#include "TestSupport.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>


// Gives the tests their Linux side: the library call, small file helpers, memory that faults on
// touch, and a view of the log file's lock. SetUp fetches the entry point and makes a fresh
// directory, Path builds names inside it, Log passes a call to the library, and TearDown removes
// the directory if nothing failed. The entry point and the fault pages are kept in function
// statics, so all tests of a run share them. LockWatch probes or holds one byte range of the file
// through descriptors separate from the library's.
LogDataToDiskProc LoadLogDataToDisk()
{
    static LogDataToDiskProc proc = nullptr;
    if (proc == nullptr) {
        void *module = dlopen(TARNWHEEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(nullptr, module) << "cannot load " << TARNWHEEL_LIBRARY << ": " << dlerror();
        if (module != nullptr)
            proc = (LogDataToDiskProc)dlsym(module, "LogDataToDisk");
        EXPECT_NE(nullptr, proc) << "no export LogDataToDisk";
    }
    return proc;
}

// A file that cannot be opened and an empty one both give an empty string; use FileExists to tell
// them apart.
std::string ReadWholeFile(const std::string &path)
{
    std::string bytes;
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return bytes;
    char chunk[65536];
    ssize_t got;
    while ((got = read(file, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, (size_t)got);
    close(file);
    return bytes;
}

void WriteWholeFile(const std::string &path, const std::string &bytes)
{
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_LE(0, file) << path;
    EXPECT_EQ((ssize_t)bytes.size(), write(file, bytes.data(), bytes.size()));
    close(file);
}

bool FileExists(const std::string &path)
{
    struct stat status;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

bool IsDirectory(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Closed when no descriptor of this process leads to the file.
::testing::AssertionResult FileIsClosed(const std::string &path)
{
    char wanted[PATH_MAX];
    // The links in /proc/self/fd show resolved paths, so the wanted path has to be resolved too
    // before comparing.
    if (realpath(path.c_str(), wanted) == nullptr)
        return ::testing::AssertionFailure() << "no file " << path;
    DIR *descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr)
        return ::testing::AssertionFailure() << "cannot list /proc/self/fd";
    std::string open;
    while (struct dirent *entry = readdir(descriptors)) {
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminator, so the length delimits the text. For "." and "..", which
        // are not links, it fails and they are skipped.
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, (size_t)length) == wanted)
            open = entry->d_name;
    }
    closedir(descriptors);
    if (!open.empty())
        return ::testing::AssertionFailure() << "still open as descriptor " << open;
    return ::testing::AssertionSuccess();
}

static void *Page(int protection)
{
    void *page = mmap(nullptr, 4096, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : page;
}

void *NoAccessPage()
{
    static void *page = Page(PROT_NONE);
    return page;
}

void *ReadOnlyPage()
{
    static void *page = Page(PROT_READ);
    return page;
}

// The block ends exactly where the inaccessible page begins: size 16 gives block + 4080, and
// reading a 17th byte faults. Size must not exceed 4096. Later calls reuse the same page,
// overwriting earlier contents.
char *BytesBeforeNoAccess(size_t size)
{
    static char *block = nullptr;
    if (block == nullptr) {
        block = (char *)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(block + 4096, 4096, PROT_NONE);
    }
    return block + 4096 - size;
}

const void *ReservedAddressSpace(size_t size)
{
    void *space = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return space == MAP_FAILED ? nullptr : space;
}

static struct flock LockByte(short type)
{
    // Zeroing matters: the F_OFD_ commands require l_pid to be 0.
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLockByte;
    lock.l_len = 1;
    return lock;
}

LockWatch::LockWatch(const std::string &path) : name_(path)
{
}

LockWatch::~LockWatch()
{
    if (descriptor_ >= 0)
        close(descriptor_);
}

// Asked through an open file of its own, which holds no lock: any lock on
// the byte, even one this very process holds, shows. Without a file, or
// something that cannot be opened, there is no lock either.
bool LockWatch::IsFree() const
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    int file = open(name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return true;
    struct flock lock = LockByte(F_WRLCK);
    // F_OFD_GETLK takes no lock; it sets l_type to F_UNLCK when the lock could be had, else
    // describes the one in the way.
    bool free = fcntl(file, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
    close(file);
    return free;
}

bool LockWatch::Take()
{
    // The descriptor stays open after Give, so a later Take reuses it. F_OFD_SETLK fails at once
    // rather than waiting.
    if (descriptor_ < 0)
        descriptor_ = open(name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock lock = LockByte(F_WRLCK);
    return descriptor_ >= 0 && fcntl(descriptor_, F_OFD_SETLK, &lock) == 0;
}

void LockWatch::Give()
{
    struct flock lock = LockByte(F_UNLCK);
    fcntl(descriptor_, F_OFD_SETLK, &lock);
}

static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    // A nonzero return would stop the nftw walk.
    return 0;
}

void LogDllTest::SetUp()
{
    logDataToDisk_ = LoadLogDataToDisk();
    ASSERT_NE(nullptr, logDataToDisk_);
    const char *temp = getenv("TMPDIR");
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(temp != nullptr && *temp != '\0' ? temp : "/tmp") + "/tw-" +
                       info->test_suite_name() + "-" + info->name();
    // Parameterized tests have slashes in their names: "tw-A/B-C/0" becomes "tw-A-B-C-0", one
    // directory level.
    for (size_t i = name.find("/tw-") + 1; i < name.size(); ++i)
        if (name[i] == '/')
            name[i] = '-';
    name += "-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&name[0])) << name;
    directory_ = name + "/";
}

// The directory stays after a failure, to be looked at.
void LogDllTest::TearDown()
{
    // FTW_DEPTH visits contents before their directory, as remove needs it empty; FTW_PHYS keeps
    // the walk from following links out of the tree.
    if (!directory_.empty() && !HasFailure())
        nftw(directory_.substr(0, directory_.size() - 1).c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string LogDllTest::Path(const std::string &name) const
{
    return directory_ + name;
}

BOOL LogDllTest::Log(const std::string &path, const std::string &block, const char *header,
                     DWORD maxSizeMB, DWORD *error)
{
    return logDataToDisk_(path.c_str(), block.data(), (DWORD)block.size(), header, maxSizeMB, error);
}
