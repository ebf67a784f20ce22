/* The image's load configuration, for the clang-cl builds only: a DLL built
   with Visual C++ gets _load_config_used from its C run-time, which these
   builds do without. The loader reads the Control Flow Guard fields from it
   (with /guard:cf the linker sets the image's GUARD_CF flag only when the
   image has one), on x86 the table of SafeSEH handlers, and the stack
   cookie it initializes.

   The layout and the guard routines are assembler: GuardFlags and the
   counts are absolute symbols that lld-link defines (a 32-bit field cannot
   hold the address of a symbol in C on a 64-bit machine), and the dispatch
   routine takes its target in a register C does not name. Every other
   field is zero, as the run-time's is where it sets none.

   The sizes are those of IMAGE_LOAD_CONFIG_DIRECTORY32 and 64 in the
   Windows 10 SDK (192 and 320 bytes); a loader reads the fields the size
   covers. */

#include <windows.h>

/* The stack cookie that code compiled with /GS saves in each frame that
   holds a buffer and checks before it returns, and the check: the
   run-time's, with Visual C++. SecurityCookie names the cookie, and the
   loader (Windows 8 and later, and Wine) replaces the default value with a
   random one before DllMain runs; spybridgeInitCookie does so where it has
   not. A frame whose cookie no longer matches ends the process at once
   (__fastfail): its return address may be an attacker's. */
#if defined(_M_IX86)
#  define SPYBRIDGE_DEFAULT_COOKIE ((UINT_PTR)0xBB40E64E)
#else
#  define SPYBRIDGE_DEFAULT_COOKIE ((UINT_PTR)0x00002B992DDFA232)
#endif
UINT_PTR __security_cookie = SPYBRIDGE_DEFAULT_COOKIE;

void __fastcall __security_check_cookie(UINT_PTR cookie)
{
    if (cookie != __security_cookie)
        __fastfail(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE);
}

/* Called first at DLL_PROCESS_ATTACH, before any frame that checks the
   cookie exists, and unchecked itself: it changes the cookie. */
__declspec(safebuffers) void spybridgeInitCookie(void)
{
    LARGE_INTEGER counter;
    UINT_PTR cookie;
    if (__security_cookie != SPYBRIDGE_DEFAULT_COOKIE)
        return;
    QueryPerformanceCounter(&counter);
    cookie = (UINT_PTR)counter.QuadPart ^ (UINT_PTR)GetTickCount() ^ (UINT_PTR)&counter ^
             ((UINT_PTR)GetCurrentProcessId() << 16) ^ (UINT_PTR)GetCurrentThreadId();
    __security_cookie = cookie == SPYBRIDGE_DEFAULT_COOKIE || cookie == 0 ? cookie ^ 0x5A17 : cookie;
}

/* The pointers the code compiled with /guard:cf calls through, in .00cfg:
   the loader overwrites them with its own check (and, on x64, dispatch)
   routine when it enforces CFG for the process. Until then they start at
   routines that let every call through, as the run-time's do:
   check returns, dispatch jumps to the target (x64: in rax). clang-cl reads
   x86 assembler in Intel syntax, as the Microsoft assembler does. */
#if defined(_M_IX86)
__asm__(
    ".section .00cfg,\"dr\"\n"
    ".globl ___guard_check_icall_fptr\n"
    ".p2align 2\n"
    "___guard_check_icall_fptr: .long _spybridgeGuardCheck\n"
    ".text\n"
    ".p2align 4\n"
    "_spybridgeGuardCheck: ret\n"
    /* The 32-bit layout: symbols of C carry an underscore here. */
    ".section .rdata,\"dr\"\n"
    ".globl __load_config_used\n"
    ".p2align 2\n"
    "__load_config_used:\n"
    "  .long 192\n"                          /* Size */
    "  .zero 56\n"                           /* TimeDateStamp .. EditList */
    "  .long ___security_cookie\n"           /* SecurityCookie */
    "  .long ___safe_se_handler_table\n"     /* SEHandlerTable */
    "  .long ___safe_se_handler_count\n"     /* SEHandlerCount */
    "  .long ___guard_check_icall_fptr\n"    /* GuardCFCheckFunctionPointer */
    "  .long 0\n"                            /* GuardCFDispatchFunctionPointer */
    "  .long ___guard_fids_table\n"          /* GuardCFFunctionTable */
    "  .long ___guard_fids_count\n"          /* GuardCFFunctionCount */
    "  .long ___guard_flags\n"               /* GuardFlags */
    "  .zero 12\n"                           /* CodeIntegrity */
    "  .long ___guard_iat_table\n"           /* GuardAddressTakenIatEntryTable */
    "  .long ___guard_iat_count\n"           /* GuardAddressTakenIatEntryCount */
    "  .long ___guard_longjmp_table\n"       /* GuardLongJumpTargetTable */
    "  .long ___guard_longjmp_count\n"       /* GuardLongJumpTargetCount */
    "  .zero 44\n"                           /* DynamicValueRelocTable .. VolatileMetadataPointer */
    "  .long ___guard_eh_cont_table\n"       /* GuardEHContinuationTable */
    "  .long ___guard_eh_cont_count\n"       /* GuardEHContinuationCount */
    "  .zero 20\n");                         /* the XFG pointers .. GuardMemcpyFunctionPointer */
#else
#  if defined(_M_X64)
#    define SPYBRIDGE_GUARD_ROUTINES                                       \
    "spybridgeGuardCheck: ret\n"                                           \
    ".intel_syntax noprefix\n"                                             \
    "spybridgeGuardDispatch: jmp rax\n"
#    define SPYBRIDGE_GUARD_DISPATCH                                       \
    ".globl __guard_dispatch_icall_fptr\n"                                 \
    "__guard_dispatch_icall_fptr: .quad spybridgeGuardDispatch\n"
#    define SPYBRIDGE_DISPATCH_FIELD "__guard_dispatch_icall_fptr"
#  else
/* ARM64 code checks (target in x15) and then calls; it has no dispatch. */
#    define SPYBRIDGE_GUARD_ROUTINES "spybridgeGuardCheck: ret\n"
#    define SPYBRIDGE_GUARD_DISPATCH ""
#    define SPYBRIDGE_DISPATCH_FIELD "0"
#  endif
__asm__(
    ".section .00cfg,\"dr\"\n"
    ".p2align 3\n"
    ".globl __guard_check_icall_fptr\n"
    "__guard_check_icall_fptr: .quad spybridgeGuardCheck\n"
    SPYBRIDGE_GUARD_DISPATCH
    ".text\n"
    ".p2align 4\n"
    SPYBRIDGE_GUARD_ROUTINES
    ".section .rdata,\"dr\"\n"
    ".globl _load_config_used\n"
    ".p2align 3\n"
    "_load_config_used:\n"
    "  .long 320\n"                          /* Size */
    "  .zero 84\n"                           /* TimeDateStamp .. EditList */
    "  .quad __security_cookie\n"            /* SecurityCookie */
    "  .zero 16\n"                           /* SEHandlerTable, SEHandlerCount: x86 only */
    "  .quad __guard_check_icall_fptr\n"     /* GuardCFCheckFunctionPointer */
    "  .quad " SPYBRIDGE_DISPATCH_FIELD "\n" /* GuardCFDispatchFunctionPointer */
    "  .quad __guard_fids_table\n"           /* GuardCFFunctionTable */
    "  .quad __guard_fids_count\n"           /* GuardCFFunctionCount */
    "  .long __guard_flags\n"                /* GuardFlags */
    "  .zero 12\n"                           /* CodeIntegrity */
    "  .quad __guard_iat_table\n"            /* GuardAddressTakenIatEntryTable */
    "  .quad __guard_iat_count\n"            /* GuardAddressTakenIatEntryCount */
    "  .quad __guard_longjmp_table\n"        /* GuardLongJumpTargetTable */
    "  .quad __guard_longjmp_count\n"        /* GuardLongJumpTargetCount */
    "  .zero 72\n"                           /* DynamicValueRelocTable .. VolatileMetadataPointer */
    "  .quad __guard_eh_cont_table\n"        /* GuardEHContinuationTable */
    "  .quad __guard_eh_cont_count\n"        /* GuardEHContinuationCount */
    "  .zero 40\n");                         /* the XFG pointers .. GuardMemcpyFunctionPointer */
#endif
