// ProcessWin32.h - starting the built programs from a Windows test, with
// their standard handles given.

#ifndef TARNWHEEL_TEST_PROCESS_WIN32_H
#define TARNWHEEL_TEST_PROCESS_WIN32_H

#include <windows.h>

#include <string>
#include <vector>

// A file handle that a child process inherits.
HANDLE InheritableFile(const std::string &path, DWORD access, DWORD disposition);

// Starts `program` (beside the test program) with `arguments`; returns the
// process handle, or NULL with the test failed. `out` and `err` are inherited
// as the child's standard output and error. With `thread`, it receives the
// handle of the child's first thread.
HANDLE StartProgram(const std::string &program, const std::vector<std::string> &arguments, HANDLE out,
                    HANDLE err, HANDLE *thread = nullptr);

// (WaitForExit, from TestSupport.h, waits for its end.)

// Ends a child process that is still running when the test leaves its scope
// early, so that a failed assertion never leaves it (or the test) waiting.
class ChildProcess {
public:
    explicit ChildProcess(HANDLE process) : process_(process) {}
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess()
    {
        if (process_ == NULL)
            return;
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 10000);
        CloseHandle(process_);
    }
    HANDLE get() const { return process_; }

private:
    HANDLE process_;
};

#endif
