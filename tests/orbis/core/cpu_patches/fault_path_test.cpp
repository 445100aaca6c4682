// The on-fault path: emulation of EXTRQ/INSERTQ in a saved context, patching on first fault,
// and the refusals (unknown instructions, foreign addresses, a full trampoline area).
#include <csignal>
#include <sys/mman.h>
#include <latch>
#include <thread>
#include <gtest/gtest.h>
#include <xbyak/xbyak.h>

#include "guest_code.h"
#include "orbis/core/cpu_patches/patch_rules.h"
#include "orbis/core/signals/signals.h"
#include "orbis/core/tls/tls.h"

namespace CpuPatchTest {
namespace {

using Core::Signals::ExceptionPointers;

struct SavedContext {
    ucontext_t uc{};
    _libc_fpstate fp{};
    ExceptionPointers pointers;

    explicit SavedContext(u64 rip) {
        uc.uc_mcontext.fpregs = &fp;
        uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip);
        pointers.context = &uc;
    }
    void SetXmm(int r, u64 low, u64 high) {
        std::memcpy(&fp._xmm[r].element[0], &low, 8);
        std::memcpy(&fp._xmm[r].element[2], &high, 8);
    }
    u64 Low(int r) const {
        u64 v;
        std::memcpy(&v, &fp._xmm[r].element[0], 8);
        return v;
    }
    u64 High(int r) const {
        u64 v;
        std::memcpy(&v, &fp._xmm[r].element[2], 8);
        return v;
    }
    u64 Rip() const { return static_cast<u64>(uc.uc_mcontext.gregs[REG_RIP]); }
};

struct GameRunning {
    GameRunning() { Core::RedZonePatchMode = 1; }
    ~GameRunning() { Core::RedZonePatchMode = 0; }
};

u64 Place(Module& m, std::initializer_list<u8> bytes, u64 offset = 0) {
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<u8*>(m.base + offset));
    return m.base + offset;
}

TEST(FaultPath, EmulatesRegisterFormsLikeTheProcessor) {
    GameRunning running;
    struct Case {
        bool insertq;
        u32 length, index;
    } cases[] = {
        {false, 8, 4}, {false, 0, 0}, {false, 0, 8}, {false, 63, 1}, {false, 16, 60},
        {true, 8, 4},  {true, 0, 0},  {true, 4, 62}, {true, 0, 8},   {true, 32, 40},
    };
    Module m(0x1000);
    // extrq xmm2, xmm3 / insertq xmm2, xmm3, each followed by RET for the native run.
    const u64 extrq = Place(m, {0x66, 0x0F, 0x79, 0xD3, 0xC3});
    const u64 insertq = Place(m, {0xF2, 0x0F, 0x79, 0xD3, 0xC3}, 16);
    Runner runner;
    for (const auto& c : cases) {
        const u64 at = c.insertq ? insertq : extrq;
        const u64 control = c.length | u64(c.index) << 8;
        const u64 dst = 0xFEDCBA9876543210, src = 0x0F1E2D3C4B5A6978;
        SavedContext ctx(at);
        ctx.SetXmm(2, dst, 0x5555);
        ctx.SetXmm(3, c.insertq ? src : control, c.insertq ? control : 0x7777);
        ASSERT_TRUE(Core::PatchIllegalInstructionHandler(&ctx.pointers));
        EXPECT_EQ(ctx.Rip(), at + 4);
        EXPECT_EQ(ctx.High(2), 0u);
        EXPECT_EQ(*reinterpret_cast<const u8*>(at), c.insertq ? 0xF2 : 0x66) << "guest code changed";
        if (Core::HostHasSse4a()) {
            CpuState in;
            in.xmm[2][0] = dst;
            in.xmm[3][0] = ctx.Low(3);
            in.xmm[3][1] = ctx.High(3);
            EXPECT_EQ(runner.Run(reinterpret_cast<const void*>(at), in).xmm[2][0], ctx.Low(2))
                << c.insertq << " " << c.length << " " << c.index;
        }
    }
}

TEST(FaultPath, DeclinesWhatItCannotHandle) {
    GameRunning running;
    Module m(0x1000);
    const u64 memory_form = Place(m, {0x66, 0x0F, 0x79, 0x03});     // no valid encoding
    const u64 ud2 = Place(m, {0x0F, 0x0B}, 16);                     // neither SSE4A nor patchable
    const u64 avx512 = Place(m, {0x62, 0xF1, 0x7D, 0x48, 0x6F, 0xC1}, 32); // vmovdqa32 zmm0, zmm1
    for (const u64 at : {memory_form, ud2, avx512}) {
        SavedContext ctx(at);
        EXPECT_FALSE(Core::PatchIllegalInstructionHandler(&ctx.pointers));
        EXPECT_EQ(ctx.Rip(), at);
    }
    // Outside every module the emulation only runs before the game does.
    const auto* foreign = static_cast<const u8*>(CopyCode(m.base, 16));
    const u8 extrq[] = {0x66, 0x0F, 0x79, 0xD3};
    std::memcpy(const_cast<u8*>(foreign), extrq, sizeof(extrq));
    SavedContext outside(reinterpret_cast<u64>(foreign));
    EXPECT_FALSE(Core::PatchIllegalInstructionHandler(&outside.pointers));
    Core::RedZonePatchMode = 0;
    EXPECT_TRUE(Core::PatchIllegalInstructionHandler(&outside.pointers));
    EXPECT_EQ(outside.Rip(), reinterpret_cast<u64>(foreign) + 4);
}

TEST(FaultPath, ThroughTheSignalDispatcher) {
    GameRunning running;
    Core::RegisterPatchHandlers();
    Module m(0x1000);
    const u64 at = Place(m, {0x66, 0x0F, 0x79, 0xD3});
    SavedContext ctx(at);
    ctx.SetXmm(2, 0xABCD00, 0);
    ctx.SetXmm(3, 0x0808, 0); // length 8, index 8
    siginfo_t info{};
    info.si_signo = SIGILL;
    info.si_code = ILL_ILLOPC;
    info.si_addr = reinterpret_cast<void*>(at);
    EXPECT_TRUE(Core::Signals::SignalDispatch::Dispatch(SIGILL, &info, &ctx.uc));
    EXPECT_EQ(ctx.Low(2), 0xCDu);
    EXPECT_EQ(ctx.Rip(), at + 4);
}

TEST(FaultPath, PatchesOnFirstFaultAndOnlyOnce) {
    Module m(0x1000);
    const u64 at = Place(m, {0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0, 0xC3}); // mov rax, fs:[0]; ret
    SavedContext ctx(at);
    EXPECT_TRUE(Core::PatchAccessViolationHandler(&ctx.pointers, 0));
    EXPECT_EQ(*reinterpret_cast<const u8*>(at), 0xE9);
    EXPECT_EQ(ctx.Rip(), at) << "resumes at the jump";
    const u64 fill = m.state->trampoline_code->getSize();
    EXPECT_TRUE(Core::PatchAccessViolationHandler(&ctx.pointers, 0));
    EXPECT_EQ(m.state->trampoline_code->getSize(), fill);

    alignas(16) u64 block[2] = {0x1111, 0x2222};
    Core::Detail::t_guest_tls_base = reinterpret_cast<u64>(block);
    Runner runner;
    EXPECT_EQ(runner.Run(reinterpret_cast<const void*>(at), {}).gpr[RAX], reinterpret_cast<u64>(block));

    // Two threads faulting on one instruction: one patches, the other finds it patched.
    Module two(0x1000);
    const u64 shared = Place(two, {0x64, 0x48, 0x8B, 0x0C, 0x25, 0, 0, 0, 0, 0xC3});
    std::latch start(2);
    bool answers[2] = {};
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        threads[t] = std::thread([&, t] {
            start.arrive_and_wait();
            answers[t] = Core::TryPatchAt(shared);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(answers[0] && answers[1]);
    EXPECT_EQ(two.state->trampoline_code->getSize(), fill);

    // A fault on the thread that holds the module's patch lock is declined, not waited on.
    Module held(0x1000);
    const u64 again = Place(held, {0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0, 0xC3});
    std::lock_guard lock(held.state->patch_lock);
    EXPECT_FALSE(Core::TryPatchAt(again));
    // Past the module's image (its trampoline area) nothing is decoded.
    EXPECT_FALSE(Core::TryPatchAt(held.state->end));
}

// A fault at code whose page cannot be read (a jump into a page made inaccessible), an
// instruction that ends right before such a page, and code that cannot be written: the handlers
// decline without a second fault.
TEST(FaultPath, CodeThatCannotBeReadIsDeclined) {
    GameRunning running;
    Module m(0x2000);
    const u64 fs_read = Place(m, {0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0, 0xC3}, 0x1000);
    const u64 ud2_at_end = Place(m, {0x0F, 0x0B}, 0xFFE);
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(m.base + 0x1000), 0x1000, PROT_NONE), 0);
    struct Case {
        const char* what;
        u64 rip;
        bool illegal;
    } cases[] = {
        {"patchable read in an unreadable page", fs_read, false},
        {"undefined instruction in an unreadable page", fs_read, true},
        {"undefined instruction before an unreadable page", ud2_at_end, true},
    };
    for (const Case& c : cases) {
        SavedContext ctx(c.rip);
        const bool handled = c.illegal ? Core::PatchIllegalInstructionHandler(&ctx.pointers)
                                       : Core::PatchAccessViolationHandler(&ctx.pointers, c.rip);
        EXPECT_FALSE(handled) << c.what;
        EXPECT_EQ(ctx.Rip(), c.rip) << c.what;
    }
    // Code the guest protected against writing is left as it is.
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(m.base + 0x1000), 0x1000, PROT_READ | PROT_EXEC), 0);
    SavedContext read_only(fs_read);
    EXPECT_FALSE(Core::PatchAccessViolationHandler(&read_only.pointers, 0));
    EXPECT_EQ(*reinterpret_cast<const u8*>(fs_read), 0x64);
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(m.base + 0x1000), 0x1000, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
    // Readable and writable again, the same read is patched as on any first fault.
    SavedContext again(fs_read);
    EXPECT_TRUE(Core::PatchAccessViolationHandler(&again.pointers, 0));
}

TEST(FaultPath, TrampolineRulesNeedRoomAndSpace) {
    Module m(0x1000);
    const u64 fs_read = Place(m, {0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0});
    const u64 extrq = Place(m, {0x66, 0x0F, 0x79, 0xD3}, 16);
    std::lock_guard lock(m.state->patch_lock);
    Core::SetPretendHostWithoutSse4a(true);
    const auto short_rule = Core::TryPatch(extrq, *m.state);
    Core::SetPretendHostWithoutSse4a(false);
    EXPECT_FALSE(short_rule.patched);
    EXPECT_EQ(short_rule.length, 4u);

    m.state->trampoline_code->setSize(Core::kTrampolineAreaSize - 4);
    const auto full = Core::TryPatch(fs_read, *m.state);
    EXPECT_FALSE(full.patched);
    EXPECT_EQ(full.length, 9u);
    EXPECT_TRUE(m.state->trampoline_exhausted);
    EXPECT_EQ(m.state->trampoline_code->getSize(), Core::kTrampolineAreaSize - 4) << "partial code undone";
    EXPECT_EQ(*reinterpret_cast<const u8*>(fs_read), 0x64);
    m.state->trampoline_code->setSize(0); // room again, but the module stays marked
    EXPECT_FALSE(Core::TryPatch(fs_read, *m.state).patched);

    Module other(0x1000);
    const u64 elsewhere = Place(other, {0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0});
    std::lock_guard other_lock(other.state->patch_lock);
    EXPECT_TRUE(Core::TryPatch(elsewhere, *other.state).patched);
}

} // namespace
} // namespace CpuPatchTest
