// void EnterGuestEntry(EntryParams* params, u64 entry, void (*exit_function)())
// The entry starts with the stack at 8 modulo 16, argc (64 bits) on top and argv[0] above it,
// the record in rdi and the exit function in rsi; it is jumped to, never called.
    .text
    .globl EnterGuestEntry
    .type EnterGuestEntry, @function
EnterGuestEntry:
    mov %rsi, %rax
    and $-16, %rsp
    sub $8, %rsp
    pushq 8(%rdi)
    pushq (%rdi)
    mov %rdx, %rsi
    jmp *%rax
    .size EnterGuestEntry, .-EnterGuestEntry
    .section .note.GNU-stack,"",@progbits
