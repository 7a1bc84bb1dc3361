// GuardedFrameX86.cpp - a structured exception frame for GCC on 32-bit Windows.
//
// GCC has no __try/__except, so RunGuarded builds the frame by hand, as the
// x86 system expects it: an exception registration record on the stack,
// linked at the head of the thread's handler chain (FS:[0]). When the body
// faults, the system calls GuardHandler with that record; the handler turns
// the faulting context back to the resume point of RunGuarded, with the stack
// and frame pointers of RunGuarded itself, and asks the system to continue
// there. RunGuarded then unlinks its record, lets RecoverFromFault put back
// what an overflow used up of the stack, and returns FALSE.
//
// Stack of RunGuarded while the body runs (lower addresses first):
//
//   esp -> argument for the body
//          GuardRecord.previous   <- FS:[0] points here
//          GuardRecord.handler    = GuardHandler
//          GuardRecord.frame      = ebp of RunGuarded
//          saved edi, esi, ebx    (the callee-saved registers, restored from
//          saved ebp               here however the body ended)
//          return address, body, context

#include "GuardedFrame.h"

#include "StackGuard.h"

struct GuardRecord {
    GuardRecord *previous;
    void *handler;
    DWORD frame;
};

extern "C" void GuardResume(void);

extern "C" EXCEPTION_DISPOSITION __cdecl GuardHandler(EXCEPTION_RECORD *exception,
                                                      void *establisherFrame,
                                                      CONTEXT *context,
                                                      void *dispatcherContext)
{
    (void)dispatcherContext;
    // During an unwind started by some outer handler there is nothing to do.
    if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;

    // Every exception is accepted. Frames of the body between the fault and
    // this record are abandoned without an unwind: they are this module's own
    // plain code, with nothing to run on the way out, and any handler record
    // that a system routine in between had linked goes when RunGuarded puts
    // back its own `previous`.
    GuardRecord *record = (GuardRecord *)establisherFrame;
    context->Esp = (DWORD)record;
    context->Ebp = record->frame;
    context->Eip = (DWORD)&GuardResume;
    context->Ecx = exception->ExceptionCode;   // for RecoverFromFault
    context->EFlags &= ~0x400u;   // direction flag clear, as the code expects
    return ExceptionContinueExecution;
}

asm(
    "    .text\n"
    "    .globl _RunGuarded\n"
    "    .def _RunGuarded; .scl 2; .type 32; .endef\n"
    "_RunGuarded:\n"
    "    pushl %ebp\n"
    "    movl  %esp, %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    pushl %ebp\n"              // GuardRecord.frame
    "    pushl $_GuardHandler\n"    // GuardRecord.handler
    "    pushl %fs:0\n"             // GuardRecord.previous
    "    movl  %esp, %fs:0\n"       // linked: this record handles first
    "    pushl 12(%ebp)\n"
    "    call  *8(%ebp)\n"
    "    addl  $4, %esp\n"
    "    popl  %fs:0\n"             // unlinked: the previous head is back
    "    addl  $8, %esp\n"
    "    jmp   1f\n"                // the body's result in eax
    "    .globl _GuardResume\n"
    "_GuardResume:\n"               // here after a fault, esp at the record,
    "    popl  %fs:0\n"             // ecx the exception's code
    "    addl  $8, %esp\n"
    "    pushl %ecx\n"
    "    call  _RecoverFromFault\n"
    "    addl  $4, %esp\n"
    "    xorl  %eax, %eax\n"        // FALSE
    "1:\n"
    "    popl  %edi\n"
    "    popl  %esi\n"
    "    popl  %ebx\n"
    "    popl  %ebp\n"
    "    ret\n"
    "\n"
    "    .globl _ProbeCallStack\n"
    "    .def _ProbeCallStack; .scl 2; .type 32; .endef\n"
    "_ProbeCallStack:\n"
    "    movl  %esp, %eax\n"
    "    movl  $" TARNWHEEL_STRING(TARNWHEEL_CALL_STACK_PAGES) ", %ecx\n"
    "1:\n"
    "    subl  $" TARNWHEEL_STRING(TARNWHEEL_PAGE_SIZE) ", %eax\n"
    "    orl   $0, (%eax)\n"             // touched, its contents kept
    "    decl  %ecx\n"
    "    jnz   1b\n"
    "    ret\n");
