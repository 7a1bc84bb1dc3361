// TestSupport.cpp - loading the module, scratch directories and file checks.

#include "TestSupport.h"

#include <cstdio>
#include <cstring>

std::string ProgramDirectory()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(NULL, path, MAX_PATH);
    std::string text(path);
    return text.substr(0, text.find_last_of('\\') + 1);
}

LogDataToDiskProc LoadLogDataToDisk()
{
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
    ASSERT_NE(INVALID_HANDLE_VALUE, file) << path;
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL));
    CloseHandle(file);
}

bool FileExists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    unsigned value = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        value = value * 1103515245u + 12345u;
        bytes[i] = (char)(value >> 16);
    }
    return bytes;
}

uint32_t StoredOffset(const std::string &contents)
{
    if (contents.size() < 12)
        return 0;
    const unsigned char *p = (const unsigned char *)contents.data();
    return p[3] | (p[4] << 8) | (p[5] << 16) | ((uint32_t)p[6] << 24);
}

::testing::AssertionResult IsLogWithMarkerAt(const std::string &contents, uint32_t expectedOffset)
{
    if (contents.size() < 12)
        return ::testing::AssertionFailure() << "file of " << contents.size() << " bytes";
    if (contents.compare(0, 3, "BEG") != 0 || contents.compare(7, 5, "END\r\n") != 0)
        return ::testing::AssertionFailure() << "control record without its markers";
    uint32_t w = StoredOffset(contents);
    if (w != expectedOffset)
        return ::testing::AssertionFailure() << "W is " << w << ", expected " << expectedOffset;
    if (contents.size() < (size_t)w + 37)
        return ::testing::AssertionFailure() << "no room for a marker at " << w << " in "
                                             << contents.size() << " bytes";
    // "\r\n*$*#@# YYYY-MM-DD hh:mm:ss #@#*$*\r\n"
    const char *shape = "\r\n*$*#@# 9999-99-99 99:99:99 #@#*$*\r\n";
    for (size_t i = 0; i < 37; ++i) {
        char c = contents[w + i];
        bool good = shape[i] == '9' ? (c >= '0' && c <= '9') : c == shape[i];
        if (!good)
            return ::testing::AssertionFailure() << "end marker at " << w << " broken at byte " << i;
    }
    return ::testing::AssertionSuccess();
}

// Layout: "<" length(8 hex) writer(4 hex) number(8 hex) ">" pattern "#".
static const size_t kTagSize = 1 + 8 + 4 + 8 + 1;

std::string TaggedBlock(unsigned writer, unsigned number, size_t size)
{
    char tag[kTagSize + 1];
    snprintf(tag, sizeof tag, "<%08x%04x%08x>", (unsigned)size, writer & 0xFFFF, number);
    return std::string(tag) + Pattern(size - kTagSize - 1, writer * 65536 + number) + "#";
}

bool SplitTaggedBlocks(const std::string &bytes, std::vector<TaggedBlockId> *blocks, std::string *why)
{
    size_t at = 0;
    while (at < bytes.size()) {
        unsigned size = 0, writer = 0, number = 0;
        if (bytes.size() - at < kTagSize + 1 ||
            sscanf(bytes.substr(at, kTagSize).c_str(), "<%8x%4x%8x>", &size, &writer, &number) != 3 ||
            size > bytes.size() - at) {
            *why = "no whole block at offset " + std::to_string(at);
            return false;
        }
        if (bytes.compare(at, size, TaggedBlock(writer, number, size)) != 0) {
            *why = "block " + std::to_string(writer) + "/" + std::to_string(number) +
                   " at offset " + std::to_string(at) + " is damaged";
            return false;
        }
        blocks->push_back({writer, number});
        at += size;
    }
    return true;
}

HANDLE StartHelper(const std::string &arguments)
{
    std::string command = "\"" + ProgramDirectory() + "TestHelper.exe\" " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
        return NULL;
    CloseHandle(process.hThread);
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
    for (char &c : path)
        if (c == '\\')
            c = '-';
    return path;
}

static DWORD WINAPI TryTakeAndRelease(void *name)
{
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (const char *)name);
    if (mutex == NULL)
        return 1000 + GetLastError();
    DWORD wait = WaitForSingleObject(mutex, 0);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
        ReleaseMutex(mutex);
    CloseHandle(mutex);
    return wait;
}

DWORD TryLockOnOtherThread(const std::string &name)
{
    HANDLE thread = CreateThread(NULL, 0, TryTakeAndRelease, (void *)name.c_str(), 0, NULL);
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
            SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(path);
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(search, &found));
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
    for (char &c : name)
        if (c == '/')
            c = '-';
    directory_ = std::string(temp) + name;
    RemoveTree(directory_);
    ASSERT_TRUE(CreateDirectoryA(directory_.c_str(), NULL)) << directory_;
    directory_ += "\\";
}

void LogDllTest::TearDown()
{
    if (!HasFailure() && !directory_.empty())
        RemoveTree(directory_.substr(0, directory_.size() - 1));
}

BOOL LogDllTest::Log(const std::string &path, const std::string &block, const char *header,
                     DWORD maxSizeMB, DWORD *error)
{
    return logDataToDisk_(path.c_str(), block.data(), (DWORD)block.size(), header, maxSizeMB, error);
}
