// TarnwheelBench.cpp - what one LogDataToDisk call costs, and how the file's
// lock holds up when many writers share a file. Run through tools/bench.sh.
//
//   TarnwheelBench DATA_DIR CSV_DIR [percall|contention|all|check] [VARIANT]
//
// "check" runs only the self-check that starts every run: the floor and the
// DLL must leave the same file. VARIANT names what the contention part
// measures (dll unless told; floor, append or fopen to see what bounds it).
//
// Per call: LogDataToDisk against three others, interleaved round by round so
// that load from elsewhere on the machine falls on all of them alike:
//   floor   the very system calls of one LogDataToDisk call, in its order,
//           issued by this program: what the DLL would cost with no
//           overhead of its own
//   append  CreateFile with FILE_APPEND_DATA, one write, close: no lock, no
//           size bound, no control record
//   fopen   the C runtime's fopen("ab"), fwrite, fclose
// Each round times a batch of calls of every variant; the figures are the
// medians of the per-call times over the rounds, and their ratios to the
// floor's median.
//
// Contention: 1, 2, 4 and 8 writers (processes, then threads), all on one
// file or each on its own, call for a fixed time; the figure is the total
// rate and its ratio to the single writer of the same series.
//
// Internal: TarnwheelBench worker VARIANT PATH DURATION_MS NAME SLOT is one
// writer process of the contention part.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LogFormat.h"
#include "LogPath.h"
#include "Tarnwheel.h"

namespace {

const char kHeader[] = "TarnwheelBench log\r\n";

LogDataToDiskProc g_logDataToDisk = nullptr;
unsigned g_floorWraps = 0;   // how often the floor's placement went to the front
double g_ticksPerUs = 0;

double NowUs()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart / g_ticksPerUs;
}

std::string ProgramPath()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(NULL, path, MAX_PATH);
    return path;
}

bool LoadDll()
{
    std::string program = ProgramPath();
    std::string dll = program.substr(0, program.find_last_of('\\') + 1) + "Tarnwheel.dll";
    HMODULE module = LoadLibraryA(dll.c_str());
    if (module != NULL)
        g_logDataToDisk = (LogDataToDiskProc)(void *)GetProcAddress(module, "LogDataToDisk");
    if (g_logDataToDisk == nullptr) {
        fprintf(stderr, "TarnwheelBench: cannot load LogDataToDisk from %s\n", dll.c_str());
        return false;
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    g_ticksPerUs = (double)frequency.QuadPart / 1e6;
    return true;
}

// ---------------------------------------------------------------------------
// The floor: one LogDataToDisk call's system calls, in its order, with the
// same placement and marker code, but without the module's frame, its
// argument checks or its exception guard. If the DLL's steps change, this
// must follow, or the comparison means nothing; the self-check at the start
// of the run compares the files both leave.

struct FloorCall {
    char lockName[kPathBufferSize];
    char directoryPart[kPathBufferSize];
    char fileNamePart[kPathBufferSize];
    char fullPath[kPathBufferSize];
    unsigned char record[kControlRecordSize];
    char timestamp[kTextBufferSize];
    char marker[kTextBufferSize];
    SYSTEMTIME localTime;
};

BOOL WriteAll(HANDLE file, const void *bytes, DWORD length, DWORD *position)
{
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes, length, &written, NULL);
    *position += written;
    return ok;
}

// The header measured by a loop of its own, as the DLL measures it.
BOOL FloorWriteHeader(HANDLE file, const char *header, DWORD *position)
{
    if (header == NULL || header[0] == '\0')
        return TRUE;
    DWORD length = 0;
    while (header[length] != '\0')
        ++length;
    return WriteAll(file, header, length, position);
}

BOOL FloorLog(const char *filePath, const void *data, DWORD dataSize, const char *header,
              DWORD maxSizeMB, DWORD *error)
{
    FloorCall call = {};
    *error = 0;

    lstrcpyA(call.lockName, filePath);
    for (char *p = call.lockName; *p != '\0'; ++p)
        if (*p == '\\')
            *p = '-';
    HANDLE lock = CreateMutexA(NULL, FALSE, call.lockName);
    if (lock == NULL) {
        *error = GetLastError();
        return FALSE;
    }
    DWORD wait = WaitForSingleObject(lock, 60000);
    if (wait != WAIT_OBJECT_0) {
        if (wait == WAIT_ABANDONED)
            ReleaseMutex(lock);
        CloseHandle(lock);
        *error = WAIT_TIMEOUT;
        return FALSE;
    }

    int lastBackslash = -1;
    for (int i = 0; filePath[i] != '\0'; ++i)
        if (filePath[i] == '\\')
            lastBackslash = i;
    if (lastBackslash < 0) {
        lstrcpyA(call.fullPath, filePath);
    } else {
        for (int i = 0; i < lastBackslash; ++i)
            call.directoryPart[i] = filePath[i];
        lstrcpyA(call.fileNamePart, filePath + lastBackslash);
        lstrcpyA(call.fullPath, call.directoryPart);
        lstrcatA(call.fullPath, call.fileNamePart);
    }
    if (!SetFileAttributesA(call.fullPath, FILE_ATTRIBUTE_NORMAL) && lastBackslash >= 0) {
        SetFileAttributesA(call.directoryPart, FILE_ATTRIBUTE_NORMAL);
        for (char *p = call.directoryPart; *p != '\0'; ++p) {
            if (*p == '\\') {
                *p = '\0';
                CreateDirectoryA(call.directoryPart, NULL);
                *p = '\\';
            }
        }
        CreateDirectoryA(call.directoryPart, NULL);
    }

    BOOL ok = FALSE;
    HANDLE file = CreateFileA(call.fullPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        ReleaseMutex(lock);
        CloseHandle(lock);
        return FALSE;
    }
    DWORD bytesRead = 0, position = 0;
    uint32_t offset = 0;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        SetLastError(ERROR_BAD_FILE_TYPE);
        goto failed;
    }
    if (!ReadFile(file, call.record, kControlRecordSize, &bytesRead, NULL))
        goto failed;
    switch (PlaceBlock(bytesRead, call.record, dataSize, maxSizeMB, &offset)) {
    case kPlaceFreshStart:
        SetFilePointer(file, 0, NULL, FILE_BEGIN);
        MakeFreshControlRecord(call.record);
        if (!WriteAll(file, call.record, kControlRecordSize, &position) ||
            !FloorWriteHeader(file, header, &position))
            goto failed;
        break;
    case kPlaceDataAreaStart:
        ++g_floorWraps;
        position = kDataAreaStart;
        if (!FloorWriteHeader(file, header, &position))
            goto failed;
        break;
    case kPlaceContinue:
        SetFilePointer(file, (LONG)offset, NULL, FILE_BEGIN);
        position = offset;
        break;
    }
    if (!WriteAll(file, data, dataSize, &position))
        goto failed;
    {
        GetLocalTime(&call.localTime);
        LogLocalTime now = {call.localTime.wYear, call.localTime.wMonth, call.localTime.wDay,
                            call.localTime.wHour, call.localTime.wMinute, call.localTime.wSecond};
        FormatTimestamp(call.timestamp, now);
        DWORD markerLength = BuildEndMarker(call.marker, call.timestamp);
        DWORD ignored = 0;
        if (!WriteAll(file, call.marker, markerLength, &ignored))
            goto failed;
        SetFilePointer(file, 0, NULL, FILE_BEGIN);
        SetControlRecordOffset(call.record, position);
        if (!WriteAll(file, call.record, kControlRecordSize, &ignored))
            goto failed;
    }
    ok = TRUE;
failed:
    if (!ok)
        *error = GetLastError();
    if (!CloseHandle(file) && ok) {
        *error = GetLastError();
        ok = FALSE;
    }
    ReleaseMutex(lock);
    CloseHandle(lock);
    return ok;
}

// ---------------------------------------------------------------------------
// The variants, each behind one signature.

BOOL DllLog(const char *path, const void *data, DWORD size, DWORD limitMB, DWORD *error)
{
    return g_logDataToDisk(path, data, size, kHeader, limitMB, error);
}

BOOL FloorVariant(const char *path, const void *data, DWORD size, DWORD limitMB, DWORD *error)
{
    return FloorLog(path, data, size, kHeader, limitMB, error);
}

BOOL AppendLog(const char *path, const void *data, DWORD size, DWORD, DWORD *error)
{
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return FALSE;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(file, data, size, &written, NULL);
    if (!ok)
        *error = GetLastError();
    CloseHandle(file);
    return ok;
}

BOOL CrtLog(const char *path, const void *data, DWORD size, DWORD, DWORD *error)
{
    FILE *file = fopen(path, "ab");
    if (file == NULL) {
        *error = ERROR_OPEN_FAILED;
        return FALSE;
    }
    bool ok = fwrite(data, 1, size, file) == size;
    ok = fclose(file) == 0 && ok;
    if (!ok)
        *error = ERROR_WRITE_FAULT;
    return ok;
}

typedef BOOL (*LogProc)(const char *, const void *, DWORD, DWORD, DWORD *);

struct Variant {
    const char *name;
    LogProc log;
    bool bounded;   // keeps its own size limit; the others grow without one
};

const Variant kVariants[] = {
    {"dll", DllLog, true},
    {"floor", FloorVariant, true},
    {"append", AppendLog, false},
    {"fopen", CrtLog, false},
};
const int kVariantCount = 4;

const Variant *FindVariant(const std::string &name)
{
    for (const Variant &v : kVariants)
        if (name == v.name)
            return &v;
    return nullptr;
}

std::string Block(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = (char)('a' + i % 26);
    if (size >= 2) {
        bytes[size - 2] = '\r';
        bytes[size - 1] = '\n';
    }
    return bytes;
}

// The q-quantile, interpolated between neighbours; 0.5 is the median.
double Quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    double at = q * (values.size() - 1);
    size_t below = (size_t)at;
    if (below + 1 >= values.size())
        return values.back();
    return values[below] + (at - below) * (values[below + 1] - values[below]);
}

double Median(const std::vector<double> &values)
{
    return Quantile(values, 0.5);
}

// Keeps a fresh append target for the unbounded variants: empty, existing.
void EmptyFile(const std::string &path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
}

std::string ReadFileBytes(const std::string &path)
{
    std::string bytes;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return bytes;
    bytes.resize(GetFileSize(file, NULL));
    DWORD read = 0;
    if (!bytes.empty())
        ReadFile(file, &bytes[0], (DWORD)bytes.size(), &read, NULL);
    bytes.resize(read);
    CloseHandle(file);
    return bytes;
}

// The floor stands for the DLL only if it writes the same file: the two logs
// of the same blocks must match byte for byte, timestamps apart.
bool FloorWritesWhatTheDllWrites(const std::string &dataDir)
{
    std::string dllPath = dataDir + "check\\dll.log", floorPath = dataDir + "check\\floor.log";
    DeleteFileA(dllPath.c_str());
    DeleteFileA(floorPath.c_str());
    for (int i = 0; i < 40; ++i) {
        std::string block = Block(1000 + 7919 * i % 60000);
        DWORD error = 0;
        if (!DllLog(dllPath.c_str(), block.data(), (DWORD)block.size(), 1, &error) ||
            !FloorVariant(floorPath.c_str(), block.data(), (DWORD)block.size(), 1, &error)) {
            fprintf(stderr, "self-check: a call failed with %lu\n", error);
            return false;
        }
    }
    std::string a = ReadFileBytes(dllPath), b = ReadFileBytes(floorPath);
    const char *lead = "\r\n*$*#@# ";
    for (std::string *s : {&a, &b})
        for (size_t at = s->find(lead); at != std::string::npos && at + 37 <= s->size();
             at = s->find(lead, at + 37))
            s->replace(at + 9, 19, 19, '0');
    if (a.empty() || a != b) {
        fprintf(stderr, "self-check: the floor's file (%u bytes) differs from the DLL's (%u bytes)\n",
                (unsigned)b.size(), (unsigned)a.size());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Per call.

struct SizeCase {
    const char *label;
    DWORD size;
    DWORD limitMB;   // small enough that the circular variants wrap
    int callsPerBatch;
};

const SizeCase kSizes[] = {
    {"16 B", 16, 1, 200},
    {"1 KiB", 1024, 1, 200},
    {"64 KiB", 64 * 1024, 1, 60},
    {"1 MiB", 1024 * 1024, 4, 20},
};
const int kRounds = 61;   // one more is run first and not counted

bool PerCall(const std::string &dataDir, const std::string &csvDir)
{
    printf("Per call: median over %d interleaved rounds; ratio = median / floor's median;\n"
           "spread = quartiles of the per-round dll/floor ratios\n\n", kRounds);
    printf("%-7s %10s %10s %10s %10s  %7s %13s %9s %9s  %5s\n", "block", "dll us", "floor us",
           "append us", "fopen us", "dll/fl", "spread", "append/fl", "fopen/fl", "wraps");
    FILE *csv = fopen((csvDir + "percall.csv").c_str(), "w");
    if (csv == NULL) {
        fprintf(stderr, "cannot write %spercall.csv\n", csvDir.c_str());
        return false;
    }
    fprintf(csv, "block,bytes,limit_mib,dll_us,floor_us,append_us,fopen_us,dll_ratio,"
                 "dll_ratio_q1,dll_ratio_q3,append_ratio,fopen_ratio,wraps\n");
    const int sizeCount = sizeof kSizes / sizeof kSizes[0];
    std::string paths[sizeCount][kVariantCount], blocks[sizeCount];
    std::vector<double> perCall[sizeCount][kVariantCount];
    unsigned wraps[sizeCount] = {}, failures = 0;
    for (int z = 0; z < sizeCount; ++z) {
        blocks[z] = Block(kSizes[z].size);
        for (int v = 0; v < kVariantCount; ++v) {
            paths[z][v] = dataDir + "percall\\" + kVariants[v].name + "-" +
                          std::to_string(kSizes[z].size) + ".log";
            DeleteFileA(paths[z][v].c_str());
        }
    }
    // Every round goes through all sizes and variants, so that a spell of
    // load from elsewhere falls on all of them; a different variant goes
    // first in each round.
    for (int round = 0; round <= kRounds; ++round) {
        for (int z = 0; z < sizeCount; ++z) {
            const SizeCase &sc = kSizes[z];
            for (int k = 0; k < kVariantCount; ++k) {
                int v = (round + k) % kVariantCount;
                const char *path = paths[z][v].c_str();
                if (!kVariants[v].bounded)
                    EmptyFile(paths[z][v]);
                unsigned floorWraps = g_floorWraps;
                double start = NowUs();
                for (int i = 0; i < sc.callsPerBatch; ++i) {
                    DWORD error = 0;
                    if (!kVariants[v].log(path, blocks[z].data(), sc.size, sc.limitMB, &error))
                        ++failures;
                }
                double elapsed = NowUs() - start;
                // The DLL's file goes through the same placements as the floor's.
                wraps[z] += g_floorWraps - floorWraps;
                if (round > 0)
                    perCall[z][v].push_back(elapsed / sc.callsPerBatch);
            }
        }
    }

    for (int z = 0; z < sizeCount; ++z) {
        const SizeCase &sc = kSizes[z];
        double median[kVariantCount];
        for (int v = 0; v < kVariantCount; ++v)
            median[v] = Median(perCall[z][v]);
        double floor = median[1];
        // Paired round by round, the two saw the same load from elsewhere.
        std::vector<double> paired;
        for (size_t r = 0; r < perCall[z][0].size(); ++r)
            paired.push_back(perCall[z][0][r] / perCall[z][1][r]);
        double q1 = Quantile(paired, 0.25), q3 = Quantile(paired, 0.75);
        printf("%-7s %10.1f %10.1f %10.1f %10.1f  %7.3f  %5.3f-%5.3f %9.3f %9.3f  %5u\n", sc.label,
               median[0], median[1], median[2], median[3], median[0] / floor, q1, q3,
               median[2] / floor, median[3] / floor, wraps[z]);
        fprintf(csv, "%s,%lu,%lu,%.2f,%.2f,%.2f,%.2f,%.4f,%.4f,%.4f,%.4f,%.4f,%u\n", sc.label,
                sc.size, sc.limitMB, median[0], median[1], median[2], median[3], median[0] / floor,
                q1, q3, median[2] / floor, median[3] / floor, wraps[z]);
        for (int v = 0; v < kVariantCount; ++v)
            DeleteFileA(paths[z][v].c_str());
    }
    bool allGood = failures == 0;
    if (!allGood)
        fprintf(stderr, "%u calls failed\n", failures);

    // The module's own share of a call, with no system call in it: the call
    // state zero-filled, the guarded frame linked and unlinked, and the path
    // measured to its limit before the check turns it down.
    std::string tooLong(kPathBufferSize, 'a');
    const int rejections = 200000;
    double start = NowUs();
    for (int i = 0; i < rejections; ++i) {
        DWORD error = 0;
        g_logDataToDisk(tooLong.c_str(), blocks[0].data(), 16, kHeader, 1, &error);
    }
    double ownUs = (NowUs() - start) / rejections;
    printf("\nThe module's own work in a call (a %u-character path turned down, no system call): "
           "%.3f us,\n%.2f%% of the floor's 16-byte call.\n", kPathBufferSize, ownUs,
           100 * ownUs / Median(perCall[0][1]));
    FILE *own = fopen((csvDir + "own.csv").c_str(), "w");
    if (own != NULL) {
        fprintf(own, "own_work_us,floor_16b_us,share\n%.3f,%.2f,%.5f\n", ownUs,
                Median(perCall[0][1]), ownUs / Median(perCall[0][1]));
        fclose(own);
    }
    fclose(csv);
    printf("\n");
    return allGood;
}

// ---------------------------------------------------------------------------
// Contention.

const DWORD kContentionBlock = 1024;
const DWORD kContentionLimitMB = 1;
const DWORD kContentionMs = 1000;
const int kContentionRepeats = 3;

struct WorkerResult {
    volatile LONG done;
    LONG calls;
    LONG failures;
    double elapsedUs;
};

struct SharedResults {
    WorkerResult workers[16];
};

// One writer: waits for the start, then calls for `durationMs`.
void RunWriter(const Variant *variant, const char *path, DWORD durationMs, HANDLE start,
               WorkerResult *result)
{
    std::string block = Block(kContentionBlock);
    WaitForSingleObject(start, INFINITE);
    double begin = NowUs(), end = begin + durationMs * 1000.0, now = begin;
    LONG calls = 0, failures = 0;
    while (now < end) {
        DWORD error = 0;
        if (!variant->log(path, block.data(), kContentionBlock, kContentionLimitMB, &error))
            ++failures;
        ++calls;
        now = NowUs();
    }
    result->calls = calls;
    result->failures = failures;
    result->elapsedUs = now - begin;
    InterlockedExchange(&result->done, 1);
}

int Worker(int argc, char **argv)
{
    // worker VARIANT PATH DURATION_MS NAME SLOT
    if (argc != 7)
        return 2;
    const Variant *variant = FindVariant(argv[2]);
    std::string name = argv[5];
    int slot = atoi(argv[6]);
    if (variant == nullptr || slot < 0 || slot >= 16)
        return 2;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str());
    HANDLE start = OpenEventA(SYNCHRONIZE, FALSE, (name + "-start").c_str());
    HANDLE ready = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, (name + "-ready").c_str());
    if (mapping == NULL || start == NULL || ready == NULL)
        return 3;
    SharedResults *shared = (SharedResults *)MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    if (shared == nullptr)
        return 3;
    ReleaseSemaphore(ready, 1, NULL);
    RunWriter(variant, argv[3], (DWORD)atoi(argv[4]), start, &shared->workers[slot]);
    return 0;
}

struct ThreadArgs {
    const Variant *variant;
    std::string path;
    HANDLE start;
    WorkerResult *result;
};

DWORD WINAPI WriterThread(void *context)
{
    ThreadArgs *args = (ThreadArgs *)context;
    RunWriter(args->variant, args->path.c_str(), kContentionMs, args->start, args->result);
    return 0;
}

// Total calls per second of `writers` writers, or a negative value when
// something went wrong.
double Contend(const std::string &dataDir, const Variant *variant, bool processes, bool ownFiles,
               int writers, unsigned *failures)
{
    static unsigned serial = 0;
    std::string name = "tw-bench-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                        sizeof(SharedResults), name.c_str());
    HANDLE start = CreateEventA(NULL, TRUE, FALSE, (name + "-start").c_str());
    HANDLE ready = CreateSemaphoreA(NULL, 0, 16, (name + "-ready").c_str());
    SharedResults *shared = (SharedResults *)MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    ZeroMemory(shared, sizeof *shared);

    std::vector<std::string> paths;
    for (int w = 0; w < writers; ++w) {
        std::string path = dataDir + "contention\\" + variant->name + "-" +
                           (ownFiles ? "own-" + std::to_string(w) : std::string("shared")) + ".log";
        if (w == 0 || ownFiles) {
            DeleteFileA(path.c_str());
            if (!variant->bounded)
                EmptyFile(path);
        }
        paths.push_back(path);
    }

    std::vector<HANDLE> handles;
    std::vector<ThreadArgs> threadArgs(writers);
    for (int w = 0; w < writers; ++w) {
        if (processes) {
            std::string command = "\"" + ProgramPath() + "\" worker " + variant->name + " \"" +
                                  paths[w] + "\" " + std::to_string(kContentionMs) + " " + name +
                                  " " + std::to_string(w);
            STARTUPINFOA startup = {};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION process = {};
            if (!CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
                return -1;
            CloseHandle(process.hThread);
            handles.push_back(process.hProcess);
        } else {
            threadArgs[w] = {variant, paths[w], start, &shared->workers[w]};
            handles.push_back(CreateThread(NULL, 0, WriterThread, &threadArgs[w], 0, NULL));
            ReleaseSemaphore(ready, 1, NULL);
        }
    }
    // Every writer is loaded and waiting before the clock starts.
    for (int w = 0; w < writers; ++w)
        if (WaitForSingleObject(ready, 60000) != WAIT_OBJECT_0)
            return -1;
    SetEvent(start);
    WaitForMultipleObjects((DWORD)handles.size(), handles.data(), TRUE, INFINITE);

    double calls = 0, longest = 0;
    for (int w = 0; w < writers; ++w) {
        if (!shared->workers[w].done)
            return -1;
        calls += shared->workers[w].calls;
        *failures += shared->workers[w].failures;
        longest = std::max(longest, shared->workers[w].elapsedUs);
        CloseHandle(handles[w]);
    }
    UnmapViewOfFile(shared);
    CloseHandle(mapping);
    CloseHandle(start);
    CloseHandle(ready);
    for (int w = 0; w < writers; ++w)
        if (w == 0 || ownFiles)
            DeleteFileA(paths[w].c_str());
    return calls / (longest / 1e6);
}

bool Contention(const std::string &dataDir, const std::string &csvDir, const Variant *variant)
{
    struct Series {
        const char *label;
        bool processes;
        bool ownFiles;
    } series[] = {
        {"processes, one file", true, false},
        {"processes, own files", true, true},
        {"threads, one file", false, false},
        {"threads, own files", false, true},
    };
    const int counts[] = {1, 2, 4, 8};
    std::vector<double> rates[4][4];
    unsigned failures = 0;
    for (int repeat = 0; repeat < kContentionRepeats; ++repeat)
        for (int c = 0; c < 4; ++c)
            for (int s = 0; s < 4; ++s) {
                // Rotated like the per-call rounds.
                int k = (s + repeat) % 4;
                double rate = Contend(dataDir, variant, series[k].processes, series[k].ownFiles,
                                      counts[c], &failures);
                if (rate < 0) {
                    fprintf(stderr, "contention: writers did not start or finish\n");
                    return false;
                }
                rates[k][c].push_back(rate);
            }

    printf("Contention (%s): %lu-byte blocks at %lu MiB, %lu ms per run, median of %d runs;\n"
           "total calls per second, and ratio to the single writer of the series\n\n",
           variant->name, kContentionBlock, kContentionLimitMB, kContentionMs, kContentionRepeats);
    printf("%-22s", "writers");
    for (int c = 0; c < 4; ++c)
        printf(" %8d %6s", counts[c], "x1");
    printf("\n");
    std::string file = csvDir + (variant == FindVariant("dll") ? "contention.csv"
                                                               : "contention-" + std::string(variant->name) + ".csv");
    FILE *csv = fopen(file.c_str(), "w");
    if (csv == NULL)
        return false;
    fprintf(csv, "writers");
    for (const Series &s : series) {
        std::string key = std::string(s.processes ? "processes" : "threads") + (s.ownFiles ? "_own" : "_shared");
        fprintf(csv, ",%s_calls_per_s,%s_ratio", key.c_str(), key.c_str());
    }
    fprintf(csv, "\n");
    double median[4][4];
    for (int s = 0; s < 4; ++s) {
        printf("%-22s", series[s].label);
        for (int c = 0; c < 4; ++c) {
            median[s][c] = Median(rates[s][c]);
            printf(" %8.0f %6.2f", median[s][c], median[s][c] / median[s][0]);
        }
        printf("\n");
    }
    for (int c = 0; c < 4; ++c) {
        fprintf(csv, "%d", counts[c]);
        for (int s = 0; s < 4; ++s)
            fprintf(csv, ",%.0f,%.4f", median[s][c], median[s][c] / median[s][0]);
        fprintf(csv, "\n");
    }
    fclose(csv);
    printf("\n");
    if (failures != 0)
        fprintf(stderr, "contention: %u calls failed\n", failures);
    return failures == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (!LoadDll())
        return 4;
    if (argc > 1 && std::string(argv[1]) == "worker")
        return Worker(argc, argv);
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: TarnwheelBench DATA_DIR CSV_DIR [percall|contention|all|check] [VARIANT]\n");
        return 2;
    }
    std::string dataDir = std::string(argv[1]) + "\\", csvDir = std::string(argv[2]) + "\\";
    std::string part = argc > 3 ? argv[3] : "all";
    // Contention is measured for the DLL; another variant (floor, append)
    // can be named to see what bounds it.
    const Variant *variant = FindVariant(argc > 4 ? argv[4] : "dll");
    if (variant == nullptr)
        return 2;
    for (const char *sub : {"", "check", "percall", "contention"})
        CreateDirectoryA((dataDir + sub).c_str(), NULL);
    if (!FloorWritesWhatTheDllWrites(dataDir))
        return 1;
    if (part == "check")
        return 0;
    bool ok = true;
    if (part == "percall" || part == "all")
        ok = PerCall(dataDir, csvDir) && ok;
    if (part == "contention" || part == "all")
        ok = Contention(dataDir, csvDir, variant) && ok;
    return ok ? 0 : 1;
}
