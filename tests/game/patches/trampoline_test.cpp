/*
 * Covers the machine code behind the patches: trampolines that run a displaced prologue and jump
 * back, relative branches, signature search, and wait, lock and register-saving stubs, along with
 * the aspect ratio offset. Layout tests compare emitted bytes, while one test executes trampolines
 * and so needs an x86-64 host. GameBase is shared by the trampoline tests: it is added to an RVA
 * to find the game's code, so it must be set before MakeTrampoline runs.
 */
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "game/patches/code_stubs.h"
#include "game/patches/installer.h"
#include "game/patches/trampoline.h"
#include "host/code_arena.h"

namespace {

using Bytes = std::vector<u8>;
using namespace Zeph::Patches;

u64 U64At(const Bytes& b, std::size_t at) {
    u64 v;
    std::memcpy(&v, &b[at], 8);
    return v;
}

s32 S32At(const Bytes& b, std::size_t at) {
    s32 v;
    std::memcpy(&v, &b[at], 4);
    return v;
}

TEST(Trampoline, Layouts) {
    const u64 target = 0x40001000;
    const Bytes plain{0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x53, 0x48, 0x83, 0xEC, 0x18, 0x48, 0x89, 0xFB};
    const Bytes call{0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x53, 0x50, 0x41, 0x89, 0xFE, 0xE8, 0x1E, 0xF9, 0x0F, 0x00};
    const Bytes branch{0x55, 0x41, 0x56, 0x53, 0x31, 0xC0, 0x85, 0xC9, 0x0F, 0x84, 0x07, 0x02, 0x00, 0x00};
    // A block is the prologue, a 14-byte jump back and, if the prologue holds a relative branch, a
    // second such jump to that branch's destination. The call case takes 18 + 14 + 14 = 46 bytes:
    // its call ends at 18 and the second jump starts at 32, so the displacement becomes 14.
    struct Case {
        const Bytes& prologue;
        // Offset of the relative branch inside the prologue; 0 stands for none.
        u32 call;
        std::size_t size;
        std::size_t displacement_at; // 0: none re-aimed
        s32 displacement;
        u64 onward;
    } cases[] = {
        {plain, 0, 30, 0, 0, 0},
        {call, 13, 46, 14, 14, target + 18 + 0x000FF91E},
        {branch, 8, 42, 10, 14, target + 14 + 0x207},
    };
    for (const Case& c : cases) {
        const Bytes block = TrampolineBytes(target, c.prologue, c.call);
        ASSERT_EQ(block.size(), c.size);
        const std::size_t n = c.prologue.size();
        // This encodes jmp [rip+0], which takes its destination from the eight bytes right behind
        // it.
        EXPECT_EQ(Bytes(block.begin() + n, block.begin() + n + 6), (Bytes{0xFF, 0x25, 0, 0, 0, 0}));
        EXPECT_EQ(U64At(block, n + 6), target + n);
        if (c.displacement_at != 0) {
            EXPECT_EQ(S32At(block, c.displacement_at), c.displacement);
            EXPECT_EQ(U64At(block, n + 20), c.onward);
        }
    }
}

// Native functions laid out like the game's: each prologue is copied into a trampoline, the game's
// first 14 bytes are then overwritten, and the trampoline still runs the whole function.
TEST(Trampoline, RunsTheGameFunctionNatively) {
    static Host::CodeArena arena;
    struct Case {
        Bytes code;
        u32 prologue;
        u32 call;
        u64 argument;
        u64 result;
    } cases[] = {
        // mov [rbp-8], rdi; mov rax, [rbp-8] in the prologue, then add rax, 1.
        {{0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x10, 0x48, 0x89, 0x7D, 0xF8, 0x48, 0x8B, 0x45, 0xF8,
          0x48, 0x83, 0xC0, 0x01, 0xC9, 0xC3},
         16, 0, 41, 42},
        // Pushes, then a call at 13 to "lea eax, [rdi + rdi]; ret" placed behind the function.
        {{0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x53, 0x50, 0x41, 0x89, 0xFE, 0xE8, 0x0B, 0x00, 0x00, 0x00,
          0x48, 0x83, 0xC4, 0x08, 0x5B, 0x41, 0x5E, 0x41, 0x5F, 0x5D, 0xC3, 0x8D, 0x04, 0x3F, 0xC3},
         18, 13, 21, 42},
        // je over "mov eax, 1" to "mov eax, 2" when ecx is 0.
        {{0x55, 0x41, 0x56, 0x53, 0x31, 0xC0, 0x85, 0xC9, 0x0F, 0x84, 0x07, 0x00, 0x00, 0x00, 0xB8, 0x01, 0x00, 0x00,
          0x00, 0xEB, 0x05, 0xB8, 0x02, 0x00, 0x00, 0x00, 0x5B, 0x41, 0x5E, 0x5D, 0xC3},
         14, 8, 0, 2},
    };
    // With a base of zero, the RVA is simply the code's absolute address.
    GameBase = 0;
    for (const Case& c : cases) {
        const Host::CodeSpan game = arena.Allocate(c.code.size());
        std::memcpy(game.write, c.code.data(), c.code.size());
        const u64 rva = reinterpret_cast<u64>(game.exec);
        // This must come before the overwrite, because the bytes in memory are checked against the
        // expected prologue.
        const u64 trampoline = MakeTrampoline(rva, c.code.data(), c.prologue, c.call);
        // 0xCC is a breakpoint, so a trampoline returning too early would trap. The prologues are
        // at least 14 bytes long, which leaves the code they return to intact.
        std::memset(game.write, 0xCC, 14); // the detour's bytes never run here
        using Function = u64 (*)(u64, u64, u64, u64);
        // Under the System V convention the first and fourth arguments arrive in rdi and rcx; the
        // branch case tests ecx.
        EXPECT_EQ(reinterpret_cast<Function>(trampoline)(c.argument, 0, 0, c.argument), c.result);
    }
}

TEST(Trampoline, RefusesAnotherPrologue) {
    const Bytes game{0x55, 0x48, 0x89, 0xE6};
    const Bytes expected{0x55, 0x48, 0x89, 0xE5};
    // Chosen so that GameBase plus the RVA lands on the local buffer, whose fourth byte differs
    // from the expected one.
    GameBase = reinterpret_cast<u64>(game.data()) - 0x1ea670;
    try {
        MakeTrampoline(0x1ea670, expected.data(), expected.size(), 0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Engine prologue at RVA 0x1ea670 does not match EBOOT");
    }
    GameBase = 0;
}

TEST(RelativeBranch, ReachIsComputedIn64Bits) {
    // The displacement counts from the end of the five-byte branch, 0x1005, and may run from
    // -0x80000000 to 0x7FFFFFFF. The low targets wrap below zero in u64, so the difference has to
    // be read as signed.
    struct Case {
        u64 target;
        bool reaches;
    } cases[] = {
        {0x1000 + 0x7FFFFFFFull + 5, true},
        {0x1000 + 0x7FFFFFFFull + 6, false},
        {0x1000 + 5 - 0x80000000ull, true},
        {0x1000 + 4 - 0x80000000ull, false},
        {0x1000 + 0x100000000ull + 5, false}, // would wrap into reach in 32 bits
    };
    for (const Case& c : cases) {
        MemoryPatch out;
        Bytes expected(7, 0x11);
        EXPECT_EQ(MakeRelativeBranchPatch(0, 0x1000, 7, 0xE9, c.target, std::move(expected), out), c.reaches)
            << std::hex << c.target;
        if (c.reaches) {
            EXPECT_EQ(out.rva, 0x1000u);
            EXPECT_EQ(out.replacement[0], 0xE9);
            EXPECT_EQ(static_cast<u64>(S32At(out.replacement, 1)), static_cast<u64>(static_cast<s64>(c.target - 0x1005)) & 0xFFFFFFFFFFFFFFFFull);
            // The branch fills five of the seven bytes; the rest become one-byte nops.
            EXPECT_EQ(out.replacement[6], 0x90);
            EXPECT_EQ(out.expected, Bytes(7, 0x11));
        }
    }
}

TEST(Signature, FindsTheOneMatchInExecutableCode) {
    // Code [0, 0x100) and [0x200, 0x300), data [0x100, 0x200).
    std::vector<u8> memory(0x300, 0xCC);
    const Bytes unique{0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49};
    std::memcpy(&memory[0x20], unique.data(), unique.size());
    const Bytes twice{0x0F, 0x84, 0x01, 0x02, 0x03, 0x04, 0x41};
    std::memcpy(&memory[0x40], twice.data(), twice.size());
    std::memcpy(&memory[0x240], twice.data(), twice.size());
    const Bytes in_data{0x77, 0x66, 0x55};
    std::memcpy(&memory[0x150], in_data.data(), in_data.size());
    std::memcpy(&memory[0x260], in_data.data(), in_data.size());
    PatchImage image;
    image.base = reinterpret_cast<u64>(memory.data());
    image.image_size = memory.size();
    image.headers = {{1, 5, 0, 0, 0, 0x100, 0x100, 0}, {1, 6, 0, 0x100, 0x100, 0x100, 0x100, 0},
                     {1, 5, 0, 0x200, 0x200, 0x100, 0x100, 0}};
    struct Case {
        const char* pattern;
        u32 offset;
        u64 rva;
    } cases[] = {
        {"41 42 43 44 45 46 47 48 49", 0, 0x20},
        {"41 42 43 44 45 46 47 48 49", 8, 0x28},
        {"41 42 43 44 45 46 47 48 49", 9, kNoSite}, // the offset lies outside the pattern
        {"41??43 44 ?? 46", 2, 0x22},
        {"0f 84 ?? ?? ?? ?? 41", 0, kNoSite},      // in two segments
        {"77 66 55", 0, 0x260},                    // the data segment's copy does not count
        {"4", 0, kNoSite},
        {"zz", 0, kNoSite},
        {"?? ??", 0, kNoSite},
        {"", 0, kNoSite},
        {"4 1", 0, kNoSite},
        {"cc", 0, kNoSite},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindSignature(image, c.pattern, c.offset), c.rva) << c.pattern;
    }
    std::string sixty_five;
    for (int i = 0; i < 65; ++i) {
        sixty_five += "cc ";
    }
    EXPECT_EQ(FindSignature(image, sixty_five, 0), kNoSite);
    // Headers with sizes past the image or wrapping never lead the search outside it.
    image.headers = {{1, 5, 0, 0x200, 0x200, ~u64{0}, ~u64{0}, 0}, {1, 5, 0, ~u64{0} - 4, 0, 0x100, 0x100, 0}};
    // The bytes do occur at 0x260, inside the first header's range if it were cut to the image.
    // Getting kNoSite shows that such a header is dropped whole.
    EXPECT_EQ(FindSignature(image, "77 66 55", 0), kNoSite);
}

TEST(CodeStubs, WaitAndLockStubLayouts) {
    const u64 at = 0x10000;
    const Bytes kind2 = WaitStub(2, at, at - 0x100);
    ASSERT_EQ(kind2.size(), 23u);
    // A jne at offset 3 ends at 5 and skips 17 bytes, landing on 22, the stub's last byte.
    EXPECT_EQ(kind2[3], 0x75);
    EXPECT_EQ(kind2[4], 17);
    EXPECT_EQ(at + 3 + 2 + 2 + 3 + 5 + 5 + S32At(kind2, 16), at - 0x100);
    EXPECT_EQ(WaitStub(6, at, at)[5], 3 + 11); // wanted state 0: xor esi, esi
    const Bytes lock = LockStub(0, at, at - 0x40);
    EXPECT_EQ(Bytes(lock.end() - 3, lock.end()), (Bytes{0x31, 0xC0, 0xC3})); // returns with rax = 0
    // A 32-bit displacement cannot span 4 GiB; cut to 32 bits it would look like a near target, so
    // the stub must throw.
    EXPECT_THROW(WaitStub(0, at, at + 0x100000000ull), std::runtime_error);
    // push rbp ... movaps x16, call, movaps x16, lea rsp, pops, ret.
    const Bytes wrapper = RegisterSavingWrapper(0x1122334455667788ull);
    // Saving sixteen registers takes 4 bytes for the first, 5 for the seven with a one-byte
    // offset, and 9 for the eight that need a four-byte offset and a REX prefix. Save and restore
    // double that, giving 277 bytes in total.
    EXPECT_EQ(wrapper.size(), 26u + 2 * (4 + 7 * 5 + 8 * 9) + 12 + 17);
    EXPECT_EQ(Bytes(wrapper.end() - 4, wrapper.end()), (Bytes{0x59, 0x58, 0x5D, 0xC3}));
}

TEST(CodeStubs, WaitForFlagReturnsOnceTheWordHasItsState) {
    u32 word = 0;
    WaitForFlag(&word, 0); // already 0: at once
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        WaitForFlag(&word, 1);
        done = true;
    });
    // The waiter asked for state 1 but gets 7: a nonzero word counts as set. An exact comparison
    // would leave the join hanging.
    reinterpret_cast<std::atomic<u32>*>(&word)->store(7);
    waiter.join();
    EXPECT_TRUE(done);
    u64 lock = 0;
    EXPECT_EQ(AcquireSpinLock(&lock), 0u);
    EXPECT_EQ(lock, 1u);
}

TEST(Installer, AspectOffset) {
    // The offset is 9 * width / height - 16: for 1920x1200 that is 14.4 - 16 = -1.6. 1366x768
    // comes to about 16.008 and still has to give zero.
    struct Case {
        s32 width;
        s32 height;
        float offset;
    } cases[] = {{1920, 1080, 0.0f}, {1366, 768, 0.0f}, {2560, 1080, 9.0f * 2560 / 1080 - 16}, {1920, 1200, -1.6f}};
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(AspectOffsetFor(c.width, c.height), c.offset) << c.width << "x" << c.height;
    }
}

} // namespace
