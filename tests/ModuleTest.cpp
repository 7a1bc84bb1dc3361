// ModuleTest.cpp - the built Tarnwheel.dll as a file: what a caller's loader
// and tools see of it. The test program is built for the same processor as
// the DLL beside it, so IMAGE_NT_HEADERS is the module's own kind: PE32 in
// the 32-bit tree, PE32+ in the 64-bit one.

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
        headers_ = (const IMAGE_NT_HEADERS *)(base_ + dos->e_lfanew);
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
    const IMAGE_NT_HEADERS *headers_ = nullptr;
};

#if defined(__i386__)
TEST_F(ModuleTest, IsA32BitDllThatKeepsStructuredExceptions)
{
    EXPECT_EQ(IMAGE_NT_SIGNATURE, headers_->Signature);
    EXPECT_EQ(IMAGE_FILE_MACHINE_I386, headers_->FileHeader.Machine);
    EXPECT_TRUE(headers_->FileHeader.Characteristics & IMAGE_FILE_DLL);
    EXPECT_EQ(IMAGE_NT_OPTIONAL_HDR32_MAGIC, headers_->OptionalHeader.Magic);
    EXPECT_FALSE(headers_->OptionalHeader.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NO_SEH);
}
#else
// On x64 a fault finds its handler through the exception directory (.pdata):
// an entry for each function, pointing to its unwind data in .xdata. A
// function missing from it would end the search for a handler at its frame.
TEST_F(ModuleTest, IsA64BitDllWithUnwindDataForItsFunctions)
{
    EXPECT_EQ(IMAGE_NT_SIGNATURE, headers_->Signature);
    EXPECT_EQ(IMAGE_FILE_MACHINE_AMD64, headers_->FileHeader.Machine);
    EXPECT_TRUE(headers_->FileHeader.Characteristics & IMAGE_FILE_DLL);
    EXPECT_EQ(IMAGE_NT_OPTIONAL_HDR64_MAGIC, headers_->OptionalHeader.Magic);

    const IMAGE_DATA_DIRECTORY &entry = Directory(IMAGE_DIRECTORY_ENTRY_EXCEPTION);
    ASSERT_NE(0u, entry.VirtualAddress);
    ASSERT_EQ(0u, entry.Size % sizeof(RUNTIME_FUNCTION));
    const RUNTIME_FUNCTION *functions = (const RUNTIME_FUNCTION *)(base_ + entry.VirtualAddress);
    const DWORD imageSize = headers_->OptionalHeader.SizeOfImage;
    const DWORD exported =
        (DWORD)((const unsigned char *)(void *)GetProcAddress(module_, "LogDataToDisk") - base_);

    // The exported function is covered, and exactly one function has an
    // exception handler: the guarded frame, whose handler is the module's
    // own. Unwind data: the flags in the upper five bits of the first byte,
    // the count of 2-byte unwind codes in the third, the codes (an even
    // number of them), then the handler's address.
    bool exportCovered = false;
    int handlers = 0;
    for (size_t i = 0; i < entry.Size / sizeof(RUNTIME_FUNCTION); ++i) {
        const RUNTIME_FUNCTION &function = functions[i];
        ASSERT_LT(function.BeginAddress, function.EndAddress);
        ASSERT_LT(function.UnwindData, imageSize);
        if (function.BeginAddress <= exported && exported < function.EndAddress)
            exportCovered = true;
        const unsigned char *unwind = base_ + function.UnwindData;
        if ((unwind[0] >> 3) & (UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER)) {
            ++handlers;
            DWORD handler = *(const DWORD *)(unwind + 4 + 2 * ((unwind[2] + 1) & ~1));
            EXPECT_GT(imageSize, handler);
        }
    }
    EXPECT_TRUE(exportCovered) << "LogDataToDisk has no unwind data";
    EXPECT_EQ(1, handlers);
}
#endif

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

#if defined(__i386__)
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
#else
// x64 has one calling convention; what a caller relies on beyond the
// arguments is that rbx, rbp, rdi, rsi, r12 to r15 and xmm6 to xmm15 come
// back as they went in. CallWithMarkedRegisters loads them with marks,
// calls, and stores what came back. After a fault the guarded frame resumes
// in the middle of the module: the registers are right only if the frames
// it left were unwound.
struct MarkedCall {
    LogDataToDiskProc proc;
    const char *filePath;
    const void *data;
    const char *headerText;
    DWORD *errorCode;
    DWORD dataSize;
    DWORD maxSizeMB;
    // rbx, rbp, rsi, rdi, r12, r13, r14, r15, then xmm6 to xmm15, each
    // mark in both halves of its register.
    unsigned long long before[18];
    unsigned long long after[18];
    unsigned long long afterHigh[10];   // the upper halves of xmm6 to xmm15
    BOOL result;
};
// The offsets the routine below uses.
static_assert(offsetof(MarkedCall, dataSize) == 40 && offsetof(MarkedCall, before) == 48 &&
                  offsetof(MarkedCall, after) == 192 && offsetof(MarkedCall, afterHigh) == 336 &&
                  offsetof(MarkedCall, result) == 416,
              "layout of MarkedCall");

extern "C" void CallWithMarkedRegisters(MarkedCall *call);

// Saves the caller's nonvolatile registers, loads the marks, calls
// call->proc with the six arguments, stores the registers, and restores the
// caller's. Its frame: home space and the fifth and sixth arguments at 0,
// xmm6 to xmm15 at 48, the MarkedCall at 208, then the eight pushes.
asm(
    "    .text\n"
    "    .globl CallWithMarkedRegisters\n"
    "    .def CallWithMarkedRegisters; .scl 2; .type 32; .endef\n"
    "    .seh_proc CallWithMarkedRegisters\n"
    "CallWithMarkedRegisters:\n"
    "    pushq %rbx\n  .seh_pushreg %rbx\n"
    "    pushq %rbp\n  .seh_pushreg %rbp\n"
    "    pushq %rsi\n  .seh_pushreg %rsi\n"
    "    pushq %rdi\n  .seh_pushreg %rdi\n"
    "    pushq %r12\n  .seh_pushreg %r12\n"
    "    pushq %r13\n  .seh_pushreg %r13\n"
    "    pushq %r14\n  .seh_pushreg %r14\n"
    "    pushq %r15\n  .seh_pushreg %r15\n"
    "    subq  $216, %rsp\n  .seh_stackalloc 216\n"
    "    movdqa %xmm6, 48(%rsp)\n   .seh_savexmm %xmm6, 48\n"
    "    movdqa %xmm7, 64(%rsp)\n   .seh_savexmm %xmm7, 64\n"
    "    movdqa %xmm8, 80(%rsp)\n   .seh_savexmm %xmm8, 80\n"
    "    movdqa %xmm9, 96(%rsp)\n   .seh_savexmm %xmm9, 96\n"
    "    movdqa %xmm10, 112(%rsp)\n .seh_savexmm %xmm10, 112\n"
    "    movdqa %xmm11, 128(%rsp)\n .seh_savexmm %xmm11, 128\n"
    "    movdqa %xmm12, 144(%rsp)\n .seh_savexmm %xmm12, 144\n"
    "    movdqa %xmm13, 160(%rsp)\n .seh_savexmm %xmm13, 160\n"
    "    movdqa %xmm14, 176(%rsp)\n .seh_savexmm %xmm14, 176\n"
    "    movdqa %xmm15, 192(%rsp)\n .seh_savexmm %xmm15, 192\n"
    "    .seh_endprologue\n"
    "    movq  %rcx, 208(%rsp)\n"
    "    movq  %rcx, %r10\n"
    "    movq  48(%r10), %rbx\n"
    "    movq  56(%r10), %rbp\n"
    "    movq  64(%r10), %rsi\n"
    "    movq  72(%r10), %rdi\n"
    "    movq  80(%r10), %r12\n"
    "    movq  88(%r10), %r13\n"
    "    movq  96(%r10), %r14\n"
    "    movq  104(%r10), %r15\n"
    "    movddup 112(%r10), %xmm6\n"
    "    movddup 120(%r10), %xmm7\n"
    "    movddup 128(%r10), %xmm8\n"
    "    movddup 136(%r10), %xmm9\n"
    "    movddup 144(%r10), %xmm10\n"
    "    movddup 152(%r10), %xmm11\n"
    "    movddup 160(%r10), %xmm12\n"
    "    movddup 168(%r10), %xmm13\n"
    "    movddup 176(%r10), %xmm14\n"
    "    movddup 184(%r10), %xmm15\n"
    "    movl  44(%r10), %eax\n"       // maxSizeMB
    "    movq  %rax, 32(%rsp)\n"
    "    movq  32(%r10), %rax\n"       // errorCode
    "    movq  %rax, 40(%rsp)\n"
    "    movq  8(%r10), %rcx\n"        // filePath
    "    movq  16(%r10), %rdx\n"       // data
    "    movl  40(%r10), %r8d\n"       // dataSize
    "    movq  24(%r10), %r9\n"        // headerText
    "    call  *(%r10)\n"
    "    movq  208(%rsp), %r10\n"
    "    movl  %eax, 416(%r10)\n"
    "    movq  %rbx, 192(%r10)\n"
    "    movq  %rbp, 200(%r10)\n"
    "    movq  %rsi, 208(%r10)\n"
    "    movq  %rdi, 216(%r10)\n"
    "    movq  %r12, 224(%r10)\n"
    "    movq  %r13, 232(%r10)\n"
    "    movq  %r14, 240(%r10)\n"
    "    movq  %r15, 248(%r10)\n"
    "    movq  %xmm6, 256(%r10)\n   movhps %xmm6, 336(%r10)\n"
    "    movq  %xmm7, 264(%r10)\n   movhps %xmm7, 344(%r10)\n"
    "    movq  %xmm8, 272(%r10)\n   movhps %xmm8, 352(%r10)\n"
    "    movq  %xmm9, 280(%r10)\n   movhps %xmm9, 360(%r10)\n"
    "    movq  %xmm10, 288(%r10)\n  movhps %xmm10, 368(%r10)\n"
    "    movq  %xmm11, 296(%r10)\n  movhps %xmm11, 376(%r10)\n"
    "    movq  %xmm12, 304(%r10)\n  movhps %xmm12, 384(%r10)\n"
    "    movq  %xmm13, 312(%r10)\n  movhps %xmm13, 392(%r10)\n"
    "    movq  %xmm14, 320(%r10)\n  movhps %xmm14, 400(%r10)\n"
    "    movq  %xmm15, 328(%r10)\n  movhps %xmm15, 408(%r10)\n"
    "    movdqa 48(%rsp), %xmm6\n"
    "    movdqa 64(%rsp), %xmm7\n"
    "    movdqa 80(%rsp), %xmm8\n"
    "    movdqa 96(%rsp), %xmm9\n"
    "    movdqa 112(%rsp), %xmm10\n"
    "    movdqa 128(%rsp), %xmm11\n"
    "    movdqa 144(%rsp), %xmm12\n"
    "    movdqa 160(%rsp), %xmm13\n"
    "    movdqa 176(%rsp), %xmm14\n"
    "    movdqa 192(%rsp), %xmm15\n"
    "    addq  $216, %rsp\n"
    "    popq  %r15\n"
    "    popq  %r14\n"
    "    popq  %r13\n"
    "    popq  %r12\n"
    "    popq  %rdi\n"
    "    popq  %rsi\n"
    "    popq  %rbp\n"
    "    popq  %rbx\n"
    "    ret\n"
    "    .seh_endproc\n");

TEST(CallingConvention, NonvolatileRegistersComeBackOnEveryWayOut)
{
    LogDataToDiskProc proc = LoadLogDataToDisk();
    ASSERT_NE(nullptr, proc);
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    const std::string path = std::string(temp) + "tw-registers.log";
    const std::string fresh = std::string(temp) + "tw-registers-fault.log";
    DeleteFileA(path.c_str());
    DeleteFileA(fresh.c_str());
    struct Case {
        const char *what;
        const char *filePath;
        const char *headerText;
        BOOL result;
        DWORD error;
    } cases[] = {
        {"a block written", path.c_str(), "H", TRUE, 0},
        {"a bad argument", "", "H", FALSE, ERROR_INVALID_PARAMETER},
        {"a fault on the header, with the file open and the lock held", fresh.c_str(),
         (const char *)NoAccessPage(), FALSE, 0},
        {"a fault on the path", (const char *)NoAccessPage(), NULL, FALSE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DWORD error = 12345;
        MarkedCall call = {};
        call.proc = proc;
        call.filePath = c.filePath;
        call.data = "block";
        call.dataSize = 5;
        call.headerText = c.headerText;
        call.maxSizeMB = 1;
        call.errorCode = &error;
        for (int i = 0; i < 18; ++i)
            call.before[i] = 0x0123456789ABCDEFull * (unsigned long long)(2 * i + 3);
        CallWithMarkedRegisters(&call);
        EXPECT_EQ(c.result, call.result);
        EXPECT_EQ(c.error, error);
        for (int i = 0; i < 18; ++i)
            EXPECT_EQ(call.before[i], call.after[i]) << "register " << i;
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(call.before[8 + i], call.afterHigh[i]) << "upper half of xmm" << 6 + i;
    }
    DeleteFileA(path.c_str());
    DeleteFileA(fresh.c_str());
}
#endif

}  // namespace
