// zeph_run_on_guest_stack(record, function, top, limit): calls function(record) with the stack and
// frame pointers at `top`, then restores both. The saved stack pointer lives in a callee-saved
// register, which is itself saved on the caller's stack.
    .text
    .globl zeph_run_on_guest_stack
    .type zeph_run_on_guest_stack, @function
zeph_run_on_guest_stack:
    .cfi_startproc
    push %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    push %rbx
    .cfi_def_cfa_offset 24
    .cfi_offset %rbx, -24
    mov %rsp, %rbx
    .cfi_def_cfa_register %rbx
    mov %rdx, %rsp
    mov %rdx, %rbp
    call *%rsi
    mov %rbx, %rsp
    .cfi_def_cfa_register %rsp
    pop %rbx
    .cfi_def_cfa_offset 16
    pop %rbp
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
    .size zeph_run_on_guest_stack, .-zeph_run_on_guest_stack
    .section .note.GNU-stack,"",@progbits
