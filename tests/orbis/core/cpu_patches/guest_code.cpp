#include "guest_code.h"

#include <cstddef>
#include <stdexcept>
#include <sys/mman.h>

namespace CpuPatchTest {

struct Runner::Harness : Xbyak::CodeGenerator {
    // (CpuState* state, const void* code, u8* stack_top)
    Harness() : Xbyak::CodeGenerator(4096) {
        Xbyak::Label saved_rsp, state, target, tmp;
        const Xbyak::Reg64 saved[] = {rbx, rbp, r12, r13, r14, r15};
        for (const auto& r : saved) {
            push(r);
        }
        mov(ptr[rip + saved_rsp], rsp);
        mov(ptr[rip + state], rdi);
        mov(ptr[rip + target], rsi);
        for (int i = 0; i < 16; ++i) {
            movdqu(Xbyak::Xmm(i), ptr[rdi + offsetof(CpuState, xmm) + 16 * i]);
        }
        push(qword[rdi + offsetof(CpuState, rflags)]);
        popfq();
        mov(rsp, rdx);
        for (int i = 0; i < 16; ++i) {
            if (i != RSP && i != RDI) {
                mov(Xbyak::Reg64(i), ptr[rdi + 8 * i]);
            }
        }
        mov(rdi, ptr[rdi + 8 * RDI]);
        call(ptr[rip + target]);
        // Keep clear of the stack the code left behind: it is compared afterwards.
        lea(rsp, ptr[rsp - 4096]);
        pushfq();
        mov(ptr[rip + tmp], rdi);
        mov(rdi, ptr[rip + state]);
        pop(qword[rdi + offsetof(CpuState, rflags)]);
        for (int i = 0; i < 16; ++i) {
            if (i != RSP && i != RDI) {
                mov(ptr[rdi + 8 * i], Xbyak::Reg64(i));
            }
        }
        mov(rax, ptr[rip + tmp]);
        mov(ptr[rdi + 8 * RDI], rax);
        lea(rax, ptr[rsp + 4096]);
        mov(ptr[rdi + 8 * RSP], rax);
        for (int i = 0; i < 16; ++i) {
            movdqu(ptr[rdi + offsetof(CpuState, xmm) + 16 * i], Xbyak::Xmm(i));
        }
        mov(rsp, ptr[rip + saved_rsp]);
        for (int i = 5; i >= 0; --i) {
            pop(saved[i]);
        }
        ret();
        align(8);
        L(saved_rsp);
        dq(0);
        L(state);
        dq(0);
        L(target);
        dq(0);
        L(tmp);
        dq(0);
    }
};

Runner::Runner() : harness_(new Harness), stack_(kStackSize) {}
Runner::~Runner() { delete harness_; }

namespace {
u8* StackTop(std::vector<u8>& stack) {
    auto top = reinterpret_cast<std::uintptr_t>(stack.data() + stack.size() - 256);
    return reinterpret_cast<u8*>(top & ~std::uintptr_t{15});
}
} // namespace

CpuState Runner::Run(const void* code, const CpuState& in) {
    for (std::size_t i = 0; i < stack_.size(); ++i) {
        stack_[i] = static_cast<u8>(0xA5 ^ (i * 7));
    }
    CpuState state = in;
    auto fn = reinterpret_cast<void (*)(CpuState*, const void*, u8*)>(harness_->getCode());
    fn(&state, code, StackTop(stack_));
    return state;
}

std::vector<u8> Runner::StackWindow() const {
    auto* self = const_cast<Runner*>(this);
    const u8* top = StackTop(self->stack_);
    return {top - kCompared, top + 64};
}

Module::Module(u64 image_size) : size(image_size) {
    void* p = mmap(nullptr, image_size + Core::kTrampolineAreaSize, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::runtime_error("mmap failed");
    }
    base = reinterpret_cast<u64>(p);
    std::memset(p, 0xCC, image_size);
    state = &Core::RegisterModulePatchState(base, image_size);
    code_ = std::make_unique<Xbyak::CodeGenerator>(image_size, p);
}

void Module::Seek(u64 offset) {
    while (code_->getSize() < offset) {
        code_->db(0xCC);
    }
    code_->setSize(offset);
}

const void* CopyCode(u64 from, u64 size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::runtime_error("mmap failed");
    }
    std::memcpy(p, reinterpret_cast<const void*>(from), size);
    return p;
}

} // namespace CpuPatchTest
