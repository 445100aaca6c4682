// void EnterGuestEntry(EntryParams* params, u64 entry, void (*exit_function)())
// The entry starts with the stack at 8 modulo 16, argc (64 bits) on top and the argument pointers
// above it, the record in rdi and the exit function in rsi; it is jumped to, never called.
// A C start-up that reads its arguments from the stack, as the ELF convention has it, finds the
// argument list ended by a null, an empty environment and an empty auxiliary vector above them.
    .text
    .globl EnterGuestEntry
    .type EnterGuestEntry, @function
EnterGuestEntry:
    mov %rsi, %rax
    and $-16, %rsp
    movslq (%rdi), %rcx
    // An odd number of pushes in all leaves the stack at 8 modulo 16.
    test $1, %ecx
    jz 1f
    pushq $0
1:
    pushq $0 // auxiliary vector: the end entry's value
    pushq $0 // and its type
    pushq $0 // end of the environment
    pushq $0 // end of the argument list
    test %rcx, %rcx
    jle 3f
2:
    pushq (%rdi,%rcx,8) // argv[rcx - 1], at offset 8 + (rcx - 1) * 8
    dec %rcx
    jnz 2b
3:
    pushq (%rdi)
    mov %rdx, %rsi
    jmp *%rax
    .size EnterGuestEntry, .-EnterGuestEntry
    .section .note.GNU-stack,"",@progbits
