// void* RunOnStack(void* (*fn)(void*), void* arg, u64 stack_top)
// Calls fn(arg) with the stack pointer at stack_top and comes back to the caller's stack.
    .text
    .globl RunOnStack
    .type RunOnStack, @function
RunOnStack:
    .cfi_startproc
    push %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    mov %rsp, %rbp
    .cfi_def_cfa_register %rbp
    mov %rdx, %rsp
    mov %rdi, %rax
    mov %rsi, %rdi
    call *%rax
    mov %rbp, %rsp
    pop %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size RunOnStack, .-RunOnStack
    .section .note.GNU-stack,"",@progbits
