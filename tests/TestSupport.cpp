// TestSupport.cpp - the test shim on Windows: loading the DLL, scratch
// directories, files, pages that fault, and the lock seen from outside.

#include "TestSupport.h"

#include <cstdio>
#include <cstring>

// Gives the tests their Windows footing: the DLL's entry point, scratch directories, child
// processes, memory that faults, and a view of a log path's mutex from outside. LogDllTest ties
// the first two together: SetUp loads the function and creates the directory that Path and Log
// then rely on, and TearDown removes it after a pass. The entry point and the fault pages are made
// on first use and kept in function statics until the process ends. Questions about the lock go
// through a new thread, because a mutex belongs to a thread.
std::string ProgramDirectory()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(NULL, path, MAX_PATH);
    std::string text(path);
    return text.substr(0, text.find_last_of('\\') + 1);
}

LogDataToDiskProc LoadLogDataToDisk()
{
    // Kept after the first success, and the module is never unloaded. After a failure it stays
    // null, so the next call tries again.
    static LogDataToDiskProc proc = nullptr;
    if (proc == nullptr) {
        std::string dll = ProgramDirectory() + "Tarnwheel.dll";
        HMODULE module = LoadLibraryA(dll.c_str());
        EXPECT_NE(nullptr, module) << "cannot load " << dll << ": " << GetLastError();
        if (module != NULL)
            proc = (LogDataToDiskProc)(void *)GetProcAddress(module, "LogDataToDisk");
        EXPECT_NE(nullptr, proc) << "no export LogDataToDisk";
    }
    return proc;
}

std::string ReadWholeFile(const std::string &path)
{
    // Sharing for writing lets the file be read while another handle has it open for writing, if
    // that handle shares reading.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    std::string bytes(GetFileSize(file, NULL), '\0');
    DWORD read = 0;
    if (!bytes.empty() && !ReadFile(file, &bytes[0], (DWORD)bytes.size(), &read, NULL))
        read = 0;
    CloseHandle(file);
    bytes.resize(read);
    return bytes;
}

void WriteWholeFile(const std::string &path, const std::string &bytes)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    // A failure here returns from this function only; the calling test runs on.
    ASSERT_NE(INVALID_HANDLE_VALUE, file) << path;
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL));
    CloseHandle(file);
}

bool FileExists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::string &path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so it must be ruled out
    // first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Closed when it can be opened with no sharing at all.
::testing::AssertionResult FileIsClosed(const std::string &path)
{
    // A handle in any process makes this fail, and so does a missing file, because of
    // OPEN_EXISTING.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return ::testing::AssertionFailure() << "still open: " << GetLastError();
    CloseHandle(file);
    return ::testing::AssertionSuccess();
}

HANDLE StartHelper(const std::string &arguments)
{
    return StartProgram(ProgramDirectory() + "TestHelper.exe", arguments);
}

HANDLE StartProgram(const std::string &program, const std::string &arguments)
{
    // The quotes keep a program path with spaces in one piece, as CreateProcessA finds the program
    // in this line.
    std::string command = "\"" + program + "\" " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
        return NULL;
    CloseHandle(process.hThread);
    // The caller now owns this handle and has to close it; WaitForExit does not.
    return process.hProcess;
}

DWORD WaitForExit(HANDLE process, DWORD timeoutMs)
{
    DWORD code = ~0u;
    if (WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(process, &code);
    return code;
}

std::string LockNameOf(std::string path)
{
    // A mutex name may not hold a backslash beyond a namespace prefix. C:\logs\a.log becomes
    // C:-logs-a.log; case and forward slashes stay.
    for (char &c : path)
        if (c == '\\')
            c = '-';
    return path;
}

static DWORD WINAPI TryTakeAndRelease(void *name)
{
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (const char *)name);
    // The 1000 keeps errors apart from wait results: a mutex that does not exist gives 1002, while
    // waits give 0, 128 or 258.
    if (mutex == NULL)
        return 1000 + GetLastError();
    DWORD wait = WaitForSingleObject(mutex, 0);
    // An abandoned mutex is owned after the wait as well, so it must be released. This also uses
    // up the abandoned state, and the next waiter sees a plain free mutex.
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
        ReleaseMutex(mutex);
    CloseHandle(mutex);
    return wait;
}

DWORD TryLockOnOtherThread(const std::string &name)
{
    HANDLE thread = CreateThread(NULL, 0, TryTakeAndRelease, (void *)name.c_str(), 0, NULL);
    // The thread reads the characters of `name`, so it must end before this returns.
    WaitForSingleObject(thread, INFINITE);
    DWORD result = ~0u;
    GetExitCodeThread(thread, &result);
    CloseHandle(thread);
    return result;
}

static void *Page(DWORD protection)
{
    void *page = VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    DWORD old = 0;
    VirtualProtect(page, 4096, protection, &old);
    return page;
}

void *NoAccessPage()
{
    static void *page = Page(PAGE_NOACCESS);
    return page;
}

void *ReadOnlyPage()
{
    static void *page = Page(PAGE_READONLY);
    return page;
}

// `size` may be at most 4096; 16 gives the address 4080 bytes into the block. All calls share one
// block, so a later result overlaps an earlier one.
char *BytesBeforeNoAccess(size_t size)
{
    static char *block = nullptr;
    if (block == nullptr) {
        block = (char *)VirtualAlloc(NULL, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        DWORD old = 0;
        VirtualProtect(block + 4096, 4096, PAGE_NOACCESS, &old);
    }
    return block + 4096 - size;
}

const void *ReservedAddressSpace(size_t size)
{
    return VirtualAlloc(NULL, size, MEM_RESERVE, PAGE_NOACCESS);
}

// name_ is declared before handle_ and so is ready when the mutex is created. FALSE leaves the
// mutex unowned, and one that already exists is simply opened.
LockWatch::LockWatch(const std::string &path)
    : name_(LockNameOf(path)), handle_(CreateMutexA(NULL, FALSE, name_.c_str()))
{
}

LockWatch::~LockWatch()
{
    if (handle_ != NULL)
        CloseHandle(handle_);
}

bool LockWatch::IsFree() const
{
    // Counts a hold by the calling thread as taken. An abandoned mutex is not reported as free
    // either.
    return TryLockOnOtherThread(name_) == WAIT_OBJECT_0;
}

// Never waits. Ownership is the thread's, so Give must run on the same thread, once for each
// successful Take.
bool LockWatch::Take()
{
    return handle_ != NULL && WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
}

void LockWatch::Give()
{
    ReleaseMutex(handle_);
}

void RemoveTree(const std::string &directory)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((directory + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..")
                continue;
            std::string path = directory + "\\" + name;
            // A read-only file could not be deleted. The test below uses the attributes found
            // before this reset.
            SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(path);
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(search, &found));
        // An open search would keep the directory from being removed.
        FindClose(search);
    }
    SetFileAttributesA(directory.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryA(directory.c_str());
}

void LogDllTest::SetUp()
{
    logDataToDisk_ = LoadLogDataToDisk();
    ASSERT_NE(nullptr, logDataToDisk_);
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("tw-") + info->test_suite_name() + "-" + info->name();
    // Names of parameterized tests contain '/', which Windows would take as a separator.
    for (char &c : name)
        if (c == '/')
            c = '-';
    directory_ = std::string(temp) + name;
    // Clears what a failed earlier run left, or the creation below would fail.
    RemoveTree(directory_);
    ASSERT_TRUE(CreateDirectoryA(directory_.c_str(), NULL)) << directory_;
    directory_ += "\\";
}

void LogDllTest::TearDown()
{
    // A failed test keeps its files for inspection. An empty name must not reach RemoveTree, which
    // would then search the root of the current drive.
    if (!HasFailure() && !directory_.empty())
        RemoveTree(directory_.substr(0, directory_.size() - 1));
}

std::string LogDllTest::Path(const std::string &name) const
{
    std::string path = directory_ + name;
    for (char &c : path)
        if (c == '/')
            c = kSeparator;
    return path;
}

BOOL LogDllTest::Log(const std::string &path, const std::string &block, const char *header,
                     DWORD maxSizeMB, DWORD *error)
{
    return logDataToDisk_(path.c_str(), block.data(), (DWORD)block.size(), header, maxSizeMB, error);
}

std::string VersionString(const std::vector<char> &info, const char *name)
{
    char *value = nullptr;
    UINT length = 0;
    std::string query = std::string("\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueA(info.data(), query.c_str(), (void **)&value, &length) || value == nullptr)
        return "(missing)";
    // `value` points into `info`, so the text is copied out.
    return std::string(value);
}
