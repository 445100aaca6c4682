#pragma once
// Test fixtures for the patcher: guest "modules" (an image with its trampoline area behind it,
// registered with the patcher) and a runner that calls code with every register given and
// captures every register, the flags and the stack afterwards.
#include <array>
#include <cstring>
#include <vector>
#include <xbyak/xbyak.h>

#include "orbis/common/types.h"
#include "orbis/core/cpu_patches/trampolines.h"

namespace CpuPatchTest {

using u8 = ::u8;
using u64 = ::u64;

struct CpuState {
    u64 gpr[16]{};   // by register number; [4] is RSP after the return
    u64 rflags = 0x202;
    alignas(16) u64 xmm[16][2]{};
};

constexpr u64 kFlagsMask = 0x8D5; // CF PF AF ZF SF OF

class Runner {
public:
    static constexpr std::size_t kStackSize = 64 * 1024;
    static constexpr std::size_t kCompared = 136; // the return address and the red zone below it

    Runner();
    ~Runner();
    // Calls `code` (ends with RET) on a private stack filled with a pattern.
    CpuState Run(const void* code, const CpuState& in);
    // The kCompared bytes below and the 64 bytes above the stack pointer the code was called with.
    std::vector<u8> StackWindow() const;

private:
    struct Harness;
    Harness* harness_;
    std::vector<u8> stack_;
};

// A guest module: image of `image_size` bytes followed by the 8 MiB trampoline area, mapped
// read-write-execute at a host-chosen address and never released (the patcher's records live
// until the process ends).
struct Module {
    explicit Module(u64 image_size = 0x10000);
    u64 base;
    u64 size;
    Core::ModulePatchState* state;
    // An assembler over the image, for writing guest code.
    Xbyak::CodeGenerator& code() { return *code_; }
    u64 Here() const { return reinterpret_cast<u64>(code_->getCurr()); }
    // Places the assembler at image offset `offset`, filling skipped bytes with INT3.
    void Seek(u64 offset);
    std::vector<u8> Bytes() const { return {reinterpret_cast<u8*>(base), reinterpret_cast<u8*>(base + size)}; }

private:
    std::unique_ptr<Xbyak::CodeGenerator> code_;
};

// Copies the bytes of [from, from + size) to a plain RWX buffer of its own (never released), so
// the original can be run after the module is patched.
const void* CopyCode(u64 from, u64 size);

// Register numbers.
enum Reg { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };

} // namespace CpuPatchTest
