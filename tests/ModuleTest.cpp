// ModuleTest.cpp - the built Tarnwheel.dll as a file: what a caller's loader
// and tools see of it.

#include "TestSupport.h"

#include <cstring>
#include <vector>

namespace {

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = ProgramDirectory() + "Tarnwheel.dll";
        module_ = LoadLibraryExA(path_.c_str(), NULL, DONT_RESOLVE_DLL_REFERENCES);
        ASSERT_NE(nullptr, module_) << path_;
        base_ = (const unsigned char *)module_;
        const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base_;
        headers_ = (const IMAGE_NT_HEADERS32 *)(base_ + dos->e_lfanew);
    }
    void TearDown() override
    {
        if (module_ != NULL)
            FreeLibrary(module_);
    }
    const IMAGE_DATA_DIRECTORY &Directory(int index) const
    {
        return headers_->OptionalHeader.DataDirectory[index];
    }

    std::string path_;
    HMODULE module_ = NULL;
    const unsigned char *base_ = nullptr;
    const IMAGE_NT_HEADERS32 *headers_ = nullptr;
};

TEST_F(ModuleTest, IsA32BitDllThatKeepsStructuredExceptions)
{
    EXPECT_EQ(IMAGE_NT_SIGNATURE, headers_->Signature);
    EXPECT_EQ(IMAGE_FILE_MACHINE_I386, headers_->FileHeader.Machine);
    EXPECT_TRUE(headers_->FileHeader.Characteristics & IMAGE_FILE_DLL);
    EXPECT_EQ(IMAGE_NT_OPTIONAL_HDR32_MAGIC, headers_->OptionalHeader.Magic);
    EXPECT_FALSE(headers_->OptionalHeader.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NO_SEH);
}

TEST_F(ModuleTest, ExportsLogDataToDiskAloneAsOrdinalOne)
{
    const IMAGE_DATA_DIRECTORY &entry = Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_NE(0u, entry.VirtualAddress);
    const IMAGE_EXPORT_DIRECTORY *exports =
        (const IMAGE_EXPORT_DIRECTORY *)(base_ + entry.VirtualAddress);
    EXPECT_STREQ("Tarnwheel.dll", (const char *)(base_ + exports->Name));
    EXPECT_EQ(1u, exports->Base);
    EXPECT_EQ(1u, exports->NumberOfFunctions);
    ASSERT_EQ(1u, exports->NumberOfNames);
    const DWORD *names = (const DWORD *)(base_ + exports->AddressOfNames);
    const WORD *ordinals = (const WORD *)(base_ + exports->AddressOfNameOrdinals);
    EXPECT_STREQ("LogDataToDisk", (const char *)(base_ + names[0]));
    EXPECT_EQ(0u, ordinals[0]);   // index 0 from base 1: ordinal 1

    HMODULE loaded = LoadLibraryA(path_.c_str());
    ASSERT_NE(nullptr, loaded);
    FARPROC byName = GetProcAddress(loaded, "LogDataToDisk");
    EXPECT_NE(nullptr, byName);
    EXPECT_EQ(byName, GetProcAddress(loaded, MAKEINTRESOURCEA(1)));
    EXPECT_EQ(nullptr, GetProcAddress(loaded, "_LogDataToDisk@24"));
    FreeLibrary(loaded);
}

TEST_F(ModuleTest, ImportsFromKernel32Alone)
{
    const IMAGE_DATA_DIRECTORY &entry = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(0u, entry.VirtualAddress);
    std::vector<std::string> names;
    for (const IMAGE_IMPORT_DESCRIPTOR *import =
             (const IMAGE_IMPORT_DESCRIPTOR *)(base_ + entry.VirtualAddress);
         import->Name != 0; ++import)
        names.push_back((const char *)(base_ + import->Name));
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(0, lstrcmpiA("KERNEL32.dll", names[0].c_str())) << names[0];
    EXPECT_EQ(0u, Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).VirtualAddress);
}

std::string VersionString(const std::vector<char> &info, const char *name)
{
    char *value = nullptr;
    UINT length = 0;
    std::string query = std::string("\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueA(info.data(), query.c_str(), (void **)&value, &length) || value == nullptr)
        return "(missing)";
    return std::string(value);
}

TEST_F(ModuleTest, CarriesItsVersionResource)
{
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path_.c_str(), &handle);
    ASSERT_NE(0u, size);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path_.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", (void **)&fixed, &length));
    EXPECT_EQ(0x00050000u, fixed->dwFileVersionMS);
    EXPECT_EQ(0u, fixed->dwFileVersionLS);
    EXPECT_EQ(0x00050000u, fixed->dwProductVersionMS);
    EXPECT_EQ(0u, fixed->dwProductVersionLS);
    EXPECT_EQ(0x17u, fixed->dwFileFlagsMask);
    EXPECT_EQ(0u, fixed->dwFileFlags);
    EXPECT_EQ((DWORD)VOS__WINDOWS32, fixed->dwFileOS);
    EXPECT_EQ((DWORD)VFT_DLL, fixed->dwFileType);

    WORD *translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", (void **)&translation, &length));
    ASSERT_EQ(4u, length);
    EXPECT_EQ(0x0409, translation[0]);   // US English
    EXPECT_EQ(1200, translation[1]);     // Unicode

    EXPECT_EQ("06 July 2009", VersionString(info, "Comments"));
    EXPECT_EQ("5, 0, 0, 0", VersionString(info, "FileVersion"));
    EXPECT_EQ("5, 0, 0, 0", VersionString(info, "ProductVersion"));
    EXPECT_EQ("Tarnwheel.dll", VersionString(info, "OriginalFilename"));
    for (const char *name : {"FileDescription", "InternalName", "ProductName"}) {
        std::string value = VersionString(info, name);
        EXPECT_NE(std::string::npos, value.find("Tarnwheel")) << name << ": " << value;
    }
}

// WINAPI: the callee takes its six arguments off the stack. A cdecl export
// would leave them there, and a caller without a frame pointer would crash.
TEST(CallingConvention, CalleeRemovesTwentyFourBytes)
{
    LogDataToDiskProc proc = LoadLogDataToDisk();
    ASSERT_NE(nullptr, proc);
    DWORD error = 0;
    int stackChange = 0;
    BOOL result = TRUE;
    // A bad argument (data NULL) makes the call return at once with 87.
    asm volatile(
        "movl %%esp, %%ebx\n\t"
        "pushl %3\n\t"      // errorCode
        "pushl $1\n\t"      // maxSizeMB
        "pushl $0\n\t"      // headerText
        "pushl $3\n\t"      // dataSize
        "pushl $0\n\t"      // data
        "pushl $0\n\t"      // filePath
        "call *%2\n\t"
        "movl %%esp, %0\n\t"
        "subl %%ebx, %0\n\t"
        "movl %%ebx, %%esp\n\t"
        : "=&c"(stackChange), "=&a"(result)
        : "r"(proc), "r"(&error)
        : "ebx", "edx", "memory");
    EXPECT_EQ(0, stackChange);
    EXPECT_FALSE(result);
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, error);
}

}  // namespace
