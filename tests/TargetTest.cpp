// TargetTest.cpp - what the built DLL does to the path before it opens the
// file: read-only and hidden attributes, odd paths. (The missing directories
// are a shared case, in shared/CallCases.cpp.)
// Wine runs as root here, where a read-only file still opens for writing, so
// attributes are checked as the system reports them, not through a failed open.

#include "TestSupport.h"

namespace {

using TargetTest = LogDllTest;

DWORD Attributes(const std::string &path)
{
    return GetFileAttributesA(path.c_str());
}

// The error that the DLL's open gives for `path`, made directly.
DWORD OpenError(const std::string &path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return file == INVALID_HANDLE_VALUE ? error : 0;
}

TEST_F(TargetTest, ReadOnlyHiddenLogFileBecomesNormalAndIsWritten)
{
    std::string path = Path("protected.log");
    DWORD error = 1;
    ASSERT_TRUE(Log(path, "first", NULL, 1, &error));
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    ASSERT_EQ((DWORD)(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              Attributes(path) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

    ASSERT_TRUE(Log(path, "second", NULL, 1, &error));
    EXPECT_EQ(0u, Attributes(path) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    std::string contents = ReadWholeFile(path);
    EXPECT_EQ("firstsecond", contents.substr(12, 11));
    EXPECT_TRUE(IsLogWithMarkerAt(contents, 23));
}

// When the file is missing, the attributes of its directory are reset too.
// Wine keeps no read-only flag on directories (it ignores the request), so
// the hidden flag stands for it here; both are cleared by the same reset.
TEST_F(TargetTest, AttributesOfTheDirectoryOfAMissingFileAreCleared)
{
    std::string dir = Path("sealed");
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), NULL));
    const DWORD flags = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    ASSERT_TRUE(SetFileAttributesA(dir.c_str(), flags));
    ASSERT_TRUE(Attributes(dir) & FILE_ATTRIBUTE_HIDDEN);
    DWORD error = 1;
    ASSERT_TRUE(Log(dir + "\\new.log", "block", NULL, 1, &error));
    EXPECT_EQ(0u, Attributes(dir) & flags);
    EXPECT_TRUE(FileExists(dir + "\\new.log"));
}

// A name without a backslash is opened in the current directory and creates
// no directory; so is a path written with forward slashes, whose missing
// directories are therefore not made.
TEST_F(TargetTest, PathsWithoutBackslashCreateNoDirectory)
{
    char previous[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryA(directory_.c_str()));
    DWORD error = 1;
    EXPECT_TRUE(Log("bare.log", "block", NULL, 1, &error));
    EXPECT_EQ(0u, error);
    EXPECT_FALSE(Log("missing/bare.log", "block", NULL, 1, &error));
    EXPECT_EQ((DWORD)ERROR_PATH_NOT_FOUND, error);
    SetCurrentDirectoryA(previous);

    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(Path("bare.log")), 17));
    EXPECT_FALSE(FileExists(Path("missing")));
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(Path("*").c_str(), &found);
    int entries = 0;
    do {
        if (std::string(found.cFileName) != "." && std::string(found.cFileName) != "..")
            ++entries;
    } while (FindNextFileA(search, &found));
    FindClose(search);
    EXPECT_EQ(1, entries) << "only bare.log";
}

// A path that names a directory, or ends with a backslash: the open fails with
// the system's error, after the preparation has done its part.
TEST_F(TargetTest, DirectoryPathsFailWithTheOpensError)
{
    std::string existing = Path("existing");
    ASSERT_TRUE(CreateDirectoryA(existing.c_str(), NULL));
    ASSERT_TRUE(SetFileAttributesA(existing.c_str(), FILE_ATTRIBUTE_READONLY));
    DWORD error = 0;
    EXPECT_FALSE(Log(existing, "block", NULL, 1, &error));
    EXPECT_NE(0u, error);
    EXPECT_EQ(OpenError(existing), error);
    EXPECT_FALSE(Attributes(existing) & FILE_ATTRIBUTE_READONLY);   // reset first

    std::string trailing = Path("made\\here\\");
    error = 0;
    EXPECT_FALSE(Log(trailing, "block", NULL, 1, &error));
    EXPECT_NE(0u, error);
    EXPECT_EQ(OpenError(trailing), error);
    EXPECT_TRUE(Attributes(Path("made\\here")) & FILE_ATTRIBUTE_DIRECTORY);
}

// For a file in the root of a drive the directory part is the drive alone.
TEST_F(TargetTest, FileInTheRootOfADrive)
{
    const std::string path = "C:\\tw-root-of-drive.log";
    DeleteFileA(path.c_str());
    DWORD error = 1;
    EXPECT_TRUE(Log(path, "block", NULL, 1, &error));
    EXPECT_EQ(0u, error);
    EXPECT_TRUE(IsLogWithMarkerAt(ReadWholeFile(path), 17));
    DeleteFileA(path.c_str());
}

}  // namespace
