// The C library's syscall, taken over by the simulated PMU. A variadic C function cannot tell how many
// arguments a call has, and reading more than the caller passed reads the caller's stack (x86_64 passes
// the sixth argument there). So this entry looks at the call number only: perf_event_open and move_pages
// go on to C++ functions that take exactly those calls' arguments (simpmu_interpose.cpp), sched_setaffinity
// to the simulated cgroup library's (simcgroup_interpose.cpp), and every other
// call jumps to the next definition of syscall with the registers and the stack as the caller left them.
#include <sys/syscall.h>

#if defined(__x86_64__)

    .text
    .globl syscall
    .type syscall, @function
    .hidden SimPmuPerfEventOpen, SimPmuMovePages, SimCgroupSchedSetaffinity, SimPmuNextSyscall
    .p2align 4
syscall:
    .cfi_startproc
    cmpq $SYS_perf_event_open, %rdi
    je SimPmuPerfEventOpen
    cmpq $SYS_move_pages, %rdi
    je SimPmuMovePages
    cmpq $SYS_sched_setaffinity, %rdi
    je SimCgroupSchedSetaffinity
    movq nextSyscall(%rip), %r11
    testq %r11, %r11
    jz 1f
    jmp *%r11
1:
    // The first call: the lookup may change every register a call may change, so the argument registers
    // are kept, %rax with them (a variadic call's count of vector registers). Seven pushes leave the stack
    // aligned for the call.
    pushq %rdi
    .cfi_adjust_cfa_offset 8
    pushq %rsi
    .cfi_adjust_cfa_offset 8
    pushq %rdx
    .cfi_adjust_cfa_offset 8
    pushq %rcx
    .cfi_adjust_cfa_offset 8
    pushq %r8
    .cfi_adjust_cfa_offset 8
    pushq %r9
    .cfi_adjust_cfa_offset 8
    pushq %rax
    .cfi_adjust_cfa_offset 8
    call SimPmuNextSyscall
    movq %rax, %r11
    movq %r11, nextSyscall(%rip)
    popq %rax
    .cfi_adjust_cfa_offset -8
    popq %r9
    .cfi_adjust_cfa_offset -8
    popq %r8
    .cfi_adjust_cfa_offset -8
    popq %rcx
    .cfi_adjust_cfa_offset -8
    popq %rdx
    .cfi_adjust_cfa_offset -8
    popq %rsi
    .cfi_adjust_cfa_offset -8
    popq %rdi
    .cfi_adjust_cfa_offset -8
    jmp *%r11
    .cfi_endproc
    .size syscall, . - syscall

#elif defined(__aarch64__)

    .text
    .globl syscall
    .type syscall, %function
    .hidden SimPmuPerfEventOpen, SimPmuMovePages, SimCgroupSchedSetaffinity, SimPmuNextSyscall
    .p2align 2
syscall:
    .cfi_startproc
    // Unconditional branches to the C++ functions: a conditional one reaches only 1 MB, which a large
    // test program may exceed.
    cmp x0, #SYS_perf_event_open
    b.ne 1f
    b SimPmuPerfEventOpen
1:
    cmp x0, #SYS_move_pages
    b.ne 2f
    b SimPmuMovePages
2:
    cmp x0, #SYS_sched_setaffinity
    b.ne 4f
    b SimCgroupSchedSetaffinity
4:
    adrp x16, nextSyscall
    ldr x16, [x16, :lo12:nextSyscall]
    cbz x16, 3f
    br x16
3:
    // The first call: the lookup may change every register a call may change, so the argument registers
    // x0-x7 are kept.
    stp x29, x30, [sp, #-80]!
    .cfi_def_cfa_offset 80
    .cfi_offset x29, -80
    .cfi_offset x30, -72
    mov x29, sp
    stp x0, x1, [sp, #16]
    stp x2, x3, [sp, #32]
    stp x4, x5, [sp, #48]
    stp x6, x7, [sp, #64]
    bl SimPmuNextSyscall
    mov x16, x0
    adrp x17, nextSyscall
    str x16, [x17, :lo12:nextSyscall]
    ldp x0, x1, [sp, #16]
    ldp x2, x3, [sp, #32]
    ldp x4, x5, [sp, #48]
    ldp x6, x7, [sp, #64]
    ldp x29, x30, [sp], #80
    .cfi_restore x29
    .cfi_restore x30
    .cfi_def_cfa_offset 0
    br x16
    .cfi_endproc
    .size syscall, . - syscall

#else
#error "the simulated PMU's syscall entry is written for x86_64 and aarch64 only"
#endif

    // The next definition of syscall, once looked up. Threads that race on the first call store the same
    // value, and an aligned pointer is loaded and stored whole on both architectures.
    .bss
    .p2align 3
nextSyscall:
    .zero 8

    .section .note.GNU-stack, "", %progbits
