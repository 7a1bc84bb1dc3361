// GuardedFrameX64.cpp - a structured exception frame for GCC on 64-bit Windows.
//
// x64 keeps no handler chain on the stack. The system finds the handler of
// each function through the module's unwind tables (.pdata, .xdata), walking
// from the fault frame by frame with the unwind data of each. RunGuarded is
// therefore a small routine in assembly whose unwind data names GuardHandler
// as its exception handler (.seh_handler ..., @except); the functions that
// the body runs carry the unwind data the compiler gives them.
//
// When the body faults, the system calls GuardHandler for RunGuarded's
// frame. The handler accepts every exception and has the system unwind to
// that frame (RtlUnwindEx): each frame between the fault and RunGuarded is
// taken down by its unwind data, which restores the nonvolatile registers it
// had saved (rbx, rbp, rdi, rsi, r12 to r15, xmm6 to xmm15) and runs the
// termination handlers of any system routine among them. Execution resumes
// at GuardResume, the return address of the call to the body, with rax = 0:
// RunGuarded returns FALSE as though the body had.
//
// RunGuarded saves no register itself: it uses only the volatile rax, rcx
// and rdx, and the unwind brings the others back as they stood at the call.
// Its frame while the body runs (lower addresses first):
//
//   rsp -> 32 bytes of home space for the body's arguments
//          8 bytes that keep rsp 16-byte aligned at the call
//          return address into LogDataToDisk
//
// The frame is fixed and small, so it needs no stack probe.

#include "GuardedFrame.h"

extern "C" void GuardResume(void);

extern "C" EXCEPTION_DISPOSITION GuardHandler(EXCEPTION_RECORD *exception, void *establisherFrame,
                                              CONTEXT *context, DISPATCHER_CONTEXT *dispatcher)
{
    (void)context;
    // During an unwind started by some outer handler there is nothing to do.
    // (The unwind data asks for this handler on exceptions only; this is the
    // same test as on 32-bit, should the system call it all the same.)
    if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;

    // Does not return: the unwind ends at GuardResume in RunGuarded's frame,
    // with the return value (FALSE) in rax.
    RtlUnwindEx(establisherFrame, (void *)&GuardResume, exception, NULL,
                dispatcher->ContextRecord, dispatcher->HistoryTable);
    return ExceptionContinueSearch;
}

asm(
    "    .text\n"
    "    .globl RunGuarded\n"
    "    .def RunGuarded; .scl 2; .type 32; .endef\n"
    "    .seh_proc RunGuarded\n"
    "RunGuarded:\n"
    "    subq  $40, %rsp\n"            // home space, and rsp aligned for the call
    "    .seh_stackalloc 40\n"
    "    .seh_handler GuardHandler, @except\n"
    "    .seh_endprologue\n"
    "    movq  %rcx, %rax\n"           // the body
    "    movq  %rdx, %rcx\n"           // its one argument, the context
    "    call  *%rax\n"
    "    .globl GuardResume\n"
    "GuardResume:\n"                   // here too after a fault, with rax = 0
    "    nop\n"                        // a return address in the epilogue would make
                                       // the system skip this routine's handler
    "    addq  $40, %rsp\n"
    "    ret\n"
    "    .seh_endproc\n");
