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
// frame. The handler accepts every exception and, as on 32-bit, has the
// system continue at GuardResume with the stack pointer of RunGuarded's own
// frame: the frames between the fault and RunGuarded are left as they stand,
// not unwound (RtlUnwindEx). An unwind needs a context record and frames of
// its own, which a stack that has just overflowed cannot give; leaving the
// frames needs nothing. They are the module's own plain code, with nothing
// to run on the way out, and the system routines it called; the body probes
// its stack before it calls any (ProbeCallStack), so that an overflow comes
// in the module's own code.
//
// So RunGuarded saves every nonvolatile register itself (rbx, rbp, rdi, rsi,
// r12 to r15, xmm6 to xmm15) and puts them back on its way out, however the
// body ended: the caller gets them as they went in. Its frame while the body
// runs (lower addresses first):
//
//   rsp ->  0  32 bytes of home space for the body's (and RecoverFromFault's)
//              arguments
//          32  xmm6 to xmm15, 16 bytes each
//         192  8 bytes that keep rsp 16-byte aligned at the call
//         200  r15, r14, r13, r12, rsi, rdi, rbx, rbp
//         264  return address into LogDataToDisk
//
// The frame is fixed and small, so it needs no stack probe.

#include "GuardedFrame.h"

#include "StackGuard.h"

extern "C" void GuardResume(void);

extern "C" EXCEPTION_DISPOSITION GuardHandler(EXCEPTION_RECORD *exception, void *establisherFrame,
                                              CONTEXT *context, DISPATCHER_CONTEXT *dispatcher)
{
    (void)dispatcher;
    // During an unwind started by some outer handler there is nothing to do.
    // (The unwind data asks for this handler on exceptions only; this is the
    // same test as on 32-bit, should the system call it all the same.)
    if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;

    // The establisher frame is RunGuarded's rsp after its prologue. The code
    // of the exception goes along in ecx, for RecoverFromFault.
    context->Rsp = (DWORD64)establisherFrame;
    context->Rip = (DWORD64)&GuardResume;
    context->Rcx = exception->ExceptionCode;
    context->EFlags &= ~0x400u;   // direction flag clear, as the code expects
    return ExceptionContinueExecution;
}

asm(
    "    .text\n"
    "    .globl RunGuarded\n"
    "    .def RunGuarded; .scl 2; .type 32; .endef\n"
    "    .seh_proc RunGuarded\n"
    "RunGuarded:\n"
    "    pushq %rbp\n     .seh_pushreg %rbp\n"
    "    pushq %rbx\n     .seh_pushreg %rbx\n"
    "    pushq %rdi\n     .seh_pushreg %rdi\n"
    "    pushq %rsi\n     .seh_pushreg %rsi\n"
    "    pushq %r12\n     .seh_pushreg %r12\n"
    "    pushq %r13\n     .seh_pushreg %r13\n"
    "    pushq %r14\n     .seh_pushreg %r14\n"
    "    pushq %r15\n     .seh_pushreg %r15\n"
    "    subq  $200, %rsp\n  .seh_stackalloc 200\n"
    "    movdqa %xmm6, 32(%rsp)\n   .seh_savexmm %xmm6, 32\n"
    "    movdqa %xmm7, 48(%rsp)\n   .seh_savexmm %xmm7, 48\n"
    "    movdqa %xmm8, 64(%rsp)\n   .seh_savexmm %xmm8, 64\n"
    "    movdqa %xmm9, 80(%rsp)\n   .seh_savexmm %xmm9, 80\n"
    "    movdqa %xmm10, 96(%rsp)\n  .seh_savexmm %xmm10, 96\n"
    "    movdqa %xmm11, 112(%rsp)\n .seh_savexmm %xmm11, 112\n"
    "    movdqa %xmm12, 128(%rsp)\n .seh_savexmm %xmm12, 128\n"
    "    movdqa %xmm13, 144(%rsp)\n .seh_savexmm %xmm13, 144\n"
    "    movdqa %xmm14, 160(%rsp)\n .seh_savexmm %xmm14, 160\n"
    "    movdqa %xmm15, 176(%rsp)\n .seh_savexmm %xmm15, 176\n"
    "    .seh_handler GuardHandler, @except\n"
    "    .seh_endprologue\n"
    "    movq  %rcx, %rax\n"           // the body
    "    movq  %rdx, %rcx\n"           // its one argument, the context
    "    call  *%rax\n"
    "    jmp   1f\n"                   // the body's result in eax
    "    .globl GuardResume\n"
    "GuardResume:\n"                   // after a fault: rsp as above, ecx the code
    "    call  RecoverFromFault\n"
    "    xorl  %eax, %eax\n"           // FALSE
    "1:\n"
    "    movdqa 32(%rsp), %xmm6\n"
    "    movdqa 48(%rsp), %xmm7\n"
    "    movdqa 64(%rsp), %xmm8\n"
    "    movdqa 80(%rsp), %xmm9\n"
    "    movdqa 96(%rsp), %xmm10\n"
    "    movdqa 112(%rsp), %xmm11\n"
    "    movdqa 128(%rsp), %xmm12\n"
    "    movdqa 144(%rsp), %xmm13\n"
    "    movdqa 160(%rsp), %xmm14\n"
    "    movdqa 176(%rsp), %xmm15\n"
    "    addq  $200, %rsp\n"
    "    popq  %r15\n"
    "    popq  %r14\n"
    "    popq  %r13\n"
    "    popq  %r12\n"
    "    popq  %rsi\n"
    "    popq  %rdi\n"
    "    popq  %rbx\n"
    "    popq  %rbp\n"
    "    ret\n"
    "    .seh_endproc\n"
    "\n"
    // A leaf that saves nothing and leaves rsp alone, so it needs no unwind
    // data: the system takes its return address from [rsp].
    "    .globl ProbeCallStack\n"
    "    .def ProbeCallStack; .scl 2; .type 32; .endef\n"
    "ProbeCallStack:\n"
    "    movq  %rsp, %rax\n"
    "    movl  $" TARNWHEEL_STRING(TARNWHEEL_CALL_STACK_PAGES) ", %ecx\n"
    "1:\n"
    "    subq  $" TARNWHEEL_STRING(TARNWHEEL_PAGE_SIZE) ", %rax\n"
    "    orq   $0, (%rax)\n"             // touched, its contents kept
    "    decl  %ecx\n"
    "    jnz   1b\n"
    "    ret\n");
