// ProcessWin32.cpp - CreateProcess with a command line the C runtime splits
// back into the same arguments.

#include "ProcessWin32.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

// Backslashes only matter before a quote.
std::string Quote(const std::string &word)
{
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // A run before a quote is doubled, plus one backslash for the quote itself: two
        // backslashes and a quote come out as five backslashes and a quote. Before other
        // characters the run is copied unchanged.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // A run at the end of the word stands before the closing quote, so it is doubled too;
    // otherwise that quote would be read as part of the argument.
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

}  // namespace

HANDLE InheritableFile(const std::string &path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

HANDLE StartProgram(const std::string &program, const std::vector<std::string> &arguments, HANDLE out,
                    HANDLE err, HANDLE *thread)
{
    std::string path = ProgramDirectory() + program;
    std::string command = Quote(path);
    for (const std::string &argument : arguments)
        command += " " + Quote(argument);
    HANDLE in = InheritableFile("NUL", GENERIC_READ, OPEN_EXISTING);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    // Inheritance must be on for the three standard handles to reach the child.
    BOOL started = CreateProcessA(path.c_str(), &command[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process);
    // Read before CloseHandle and the stream output, which may change the thread's last error.
    DWORD error = GetLastError();
    CloseHandle(in);
    EXPECT_TRUE(started) << "cannot start " << path << ": " << error;
    if (!started)
        return NULL;
    // A caller that asks for the thread handle must close it.
    if (thread != nullptr)
        *thread = process.hThread;
    else
        CloseHandle(process.hThread);
    return process.hProcess;
}
