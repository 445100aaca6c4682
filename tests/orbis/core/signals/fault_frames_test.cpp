// The fault path's reads of guest memory and its walk of a faulting context: nothing it reads can
// fault, host code is told from guest code, and the guest's frame-pointer chain is followed until
// it leaves readable memory, loops or ends.
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/mman.h>
#include <vector>
#include <unistd.h>
#include <gtest/gtest.h>

#include "orbis/core/loader/hle.h"
#include "orbis/core/signals/fault_frames.h"
#include "orbis/core/signals/library_call.h"
#include "orbis/core/signals/signal_chain.h"

// A host function whose unwind data names `bad_caller` (its argument) as its return address,
// and which then faults: a walk from the fault steps into a caller whose code cannot be read.
asm(R"(
    .text
    .globl walk_trap, walk_trap_fault, walk_trap_resume
    .type walk_trap, @function
walk_trap:
    .cfi_startproc
    push %rdi
    .cfi_def_cfa_offset 8
walk_trap_fault:
    movl $1, 0
walk_trap_resume:
    pop %rdi
    ret
    .cfi_endproc
    .size walk_trap, .-walk_trap
)");
extern "C" void walk_trap(u64 bad_caller);
extern "C" char walk_trap_fault[];
extern "C" char walk_trap_resume[];

namespace {

using Core::Signals::FaultFrames;

// Two pages: the first readable, the second inaccessible.
struct Pages {
    Pages() {
        base = static_cast<u8*>(mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base + 0x1000, 0x1000, PROT_NONE);
    }
    ~Pages() { munmap(base, 0x2000); }
    u64 At(u64 offset) const { return reinterpret_cast<u64>(base) + offset; }
    u8* base;
};

[[gnu::noinline]] int HostFunction(int x) { return x + 1; }

TEST(FaultFrames, ReadsThatCannotFault) {
    Pages pages;
    int local = 7;
    struct Case {
        const char* what;
        u64 address;
        std::size_t size;
        bool readable;
    } cases[] = {
        {"own stack", reinterpret_cast<u64>(&local), sizeof(local), true},
        {"readable page", pages.At(0), 16, true},
        {"up to the end of a readable page", pages.At(0xFF8), 8, true},
        {"straddling into an inaccessible page", pages.At(0xFFC), 8, false},
        {"inaccessible page", pages.At(0x1000), 1, false},
        {"null page", 0, 8, false},
        {"non-canonical", 0x8000000000000000, 8, false},
        {"upper half", 0xFFFF800000001000, 8, false},
    };
    for (const Case& c : cases) {
        u8 out[16] = {};
        EXPECT_EQ(Core::Signals::ReadUnfaulted(c.address, out, c.size), c.readable) << c.what;
    }
}

TEST(FaultFrames, HostCodeIsTheHostLoadersCode) {
    Pages pages;
    void* rwx = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    int local = 0;
    struct Case {
        const char* what;
        u64 address;
        bool host;
    } cases[] = {
        {"a function of this program", reinterpret_cast<u64>(&HostFunction), true},
        {"a function of the C library", reinterpret_cast<u64>(&getpid), true},
        {"generated code", reinterpret_cast<u64>(rwx), false},
        {"data", pages.At(0), false},
        {"the stack", reinterpret_cast<u64>(&local), false},
        {"null", 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Core::Signals::IsHostCode(c.address), c.host) << c.what;
    }
    munmap(rwx, 0x1000);
}

// A guest context by hand: rip, rsp and rbp, with a frame-pointer chain laid out in `pages`.
TEST(FaultFrames, GuestChainsEndWhereTheyCannotBeFollowed) {
    Pages pages;
    auto* words = reinterpret_cast<u64*>(pages.base);
    // Frames at 0x100, 0x200, 0x300: {next frame, return address}.
    const auto frame = [&](u64 offset, u64 next, u64 ret) {
        words[offset / 8] = next;
        words[offset / 8 + 1] = ret;
    };
    // Code "outside host code" that can be read, and an address that cannot.
    const u64 code = pages.At(0x800);
    const u64 unreadable = pages.At(0x1000);
    struct Case {
        const char* what;
        u64 rip;
        std::function<void()> layout;
        std::vector<u64> frames;
    } cases[] = {
        {"three guest frames to a null link", code,
         [&] {
             frame(0x100, pages.At(0x200), 0x1111);
             frame(0x200, pages.At(0x300), 0x2222);
             frame(0x300, 0, 0x3333);
         },
         {code, 0x1111, 0x2222, 0x3333}},
        {"a link back down ends the walk", code,
         [&] {
             frame(0x100, pages.At(0x200), 0x1111);
             frame(0x200, pages.At(0x100), 0x2222);
         },
         {code, 0x1111, 0x2222}},
        {"a link into an inaccessible page ends the walk", code,
         [&] { frame(0x100, unreadable, 0x1111); },
         {code, 0x1111}},
        {"a zero return address ends the walk", code,
         [&] { frame(0x100, pages.At(0x200), 0); },
         {code}},
        {"unreadable code: the caller's return address on top of the stack", unreadable,
         [&] { frame(0x100, 0, 0x1111); },
         {unreadable, 0x4444, 0x1111}},
    };
    for (const Case& c : cases) {
        std::memset(pages.base, 0, 0x1000);
        c.layout();
        words[0xF00 / 8] = 0x4444; // the top of the stack
        ucontext_t context{};
        context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(c.rip);
        context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(pages.At(0xF00));
        context.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(pages.At(0x100));
        FaultFrames frames;
        Core::Signals::CollectFaultFrames(context, &frames);
        EXPECT_EQ(std::vector<u64>(frames.pcs, frames.pcs + frames.count), c.frames) << c.what;
        EXPECT_EQ(frames.first_outside_host, 0) << c.what;
    }
}

FaultFrames g_trap_frames;

bool WalkAtTheTrap(int sig, siginfo_t*, ucontext_t* context) {
    if (sig != SIGSEGV || context->uc_mcontext.gregs[REG_RIP] != reinterpret_cast<greg_t>(walk_trap_fault)) {
        return false;
    }
    Core::Signals::CollectFaultFrames(*context, &g_trap_frames);
    context->uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(walk_trap_resume);
    return true;
}

// The host's unwinder faults while it reads the unreadable caller's code; the walk ends there
// with the frames it has, inside the fault handler, and the thread goes on.
TEST(FaultFrames, AFaultInsideTheWalkEndsTheWalk) {
    Pages pages;
    ASSERT_TRUE(Core::Signals::AddHandler(&WalkAtTheTrap, Core::Signals::Position::First));
    walk_trap(pages.At(0x1000));
    Core::Signals::RemoveHandler(&WalkAtTheTrap);
    ASSERT_EQ(g_trap_frames.count, 1);
    EXPECT_EQ(g_trap_frames.pcs[0], reinterpret_cast<u64>(walk_trap_fault));
    EXPECT_EQ(g_trap_frames.first_outside_host, -1);
    // Faults are blocked again as they were.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGSEGV));
}

TEST(FaultFrames, TheCallersFramesAreHostFrames) {
    FaultFrames frames;
    Core::Signals::CollectFrames(&frames);
    ASSERT_GT(frames.count, 1);
    for (int i = 0; i < frames.count; ++i) {
        EXPECT_TRUE(Core::Signals::IsHostCode(frames.pcs[i])) << i;
    }
}

s32 PadLikeBody(s32 handle, void* data) { return handle + (data != nullptr ? 1 : 0); }
s32 FormatLikeBody(char*, const char*, ...) { return 0; }

// Registration notes each entry once; the fault path finds it from any of the functions a
// guest's call can be inside: the entry, the body it continues in, or its timed twin.
TEST(LibraryCall, EntriesAreFoundByTheFunctionsTheyEnter) {
    const u64 entry = Core::HleEntry<&PadLikeBody>();
    EXPECT_EQ(Core::HleEntry<&PadLikeBody>(), entry);
    const u64 variadic = Core::HleEntry<&FormatLikeBody>();
    struct Case {
        const char* what;
        u64 function;
        const char* name; // null: not an entry
    } cases[] = {
        {"dispatch entry", entry, "PadLikeBody"},
        {"body", reinterpret_cast<u64>(&PadLikeBody), "PadLikeBody"},
        {"timed twin", reinterpret_cast<u64>(&Core::HostCallWrapperImpl<&PadLikeBody>::Timed), "PadLikeBody"},
        {"variadic body, its own entry", variadic, "FormatLikeBody"},
        {"some other function", reinterpret_cast<u64>(&Core::Signals::IsHostCode), nullptr},
        {"nothing", 0, nullptr},
    };
    for (const Case& c : cases) {
        const char* signature = Core::Signals::FindLibraryEntryForTest(c.function);
        if (c.name == nullptr) {
            EXPECT_EQ(signature, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(signature, nullptr) << c.what;
        char name[64];
        Core::Signals::LibraryCallName(signature, name, sizeof(name));
        EXPECT_STREQ(name, c.name) << c.what << ": " << signature;
    }
}

s32 SharedLikeBody(s32 handle) { return handle; }
s32 SingleLikeBody(s32 handle) { return handle + 1; }

// Registration names an entry after its row; an entry behind rows of different names keeps
// none, since the fault path cannot tell which of them the guest called.
TEST(LibraryCall, RegistrationGivesAnEntryItsPlatformName) {
    const u64 single = Core::HleEntry<&SingleLikeBody>();
    const u64 shared = Core::HleEntry<&SharedLikeBody>();
    Core::Signals::NameLibraryEntry(single, "sceSingle");
    Core::Signals::NameLibraryEntry(single, "sceSingle"); // the same row in another library
    Core::Signals::NameLibraryEntry(shared, "sceShared");
    Core::Signals::NameLibraryEntry(shared, "sceShared2");
    struct Case {
        const char* what;
        u64 function;
        const char* name; // null: none
    } cases[] = {
        {"entry", single, "sceSingle"},
        {"its body", reinterpret_cast<u64>(&SingleLikeBody), "sceSingle"},
        {"shared entry", shared, nullptr},
        {"not an entry", reinterpret_cast<u64>(&Core::Signals::IsHostCode), nullptr},
    };
    for (const Case& c : cases) {
        const char* name = Core::Signals::LibraryEntryNameForTest(c.function);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr) << c.what;
        } else {
            EXPECT_STREQ(name, c.name) << c.what;
        }
    }
    // A name given after the entry lost its own stays lost.
    Core::Signals::NameLibraryEntry(shared, "sceShared");
    EXPECT_EQ(Core::Signals::LibraryEntryNameForTest(shared), nullptr);
}

TEST(LibraryCall, NamesFromSignatures) {
    struct Case {
        const char* signature;
        std::size_t size;
        const char* name;
    } cases[] = {
        {"u64 Core::HleEntry() [with auto f = Libraries::Pad::scePadRead; u64 = long unsigned int]", 64, "scePadRead"},
        {"u64 Core::HleEntry() [with auto f = Libraries::Pad::scePadOpen]", 64, "scePadOpen"},
        {"u64 Core::HleEntry() [with auto f = Libraries::Kernel::OrbisWrapperImpl<Libraries::Kernel::posix_close>::wrap; "
         "u64 = long unsigned int]",
         64, "posix_close"},
        {"u64 Core::HleEntry() [with auto f = &Ns::Outer<Ns::Inner<&Ns::body> >::wrap]", 64, "body"},
        {"u64 Core::HleEntry() [with auto f = sceVideoOutOpen]", 8, "sceVide"},
        {"plain", 64, "plain"},
        {nullptr, 64, ""},
    };
    for (const Case& c : cases) {
        char out[128];
        std::memset(out, 'X', sizeof(out));
        const std::size_t n = Core::Signals::LibraryCallName(c.signature, out, c.size);
        EXPECT_STREQ(out, c.name) << (c.signature ? c.signature : "null");
        EXPECT_EQ(n, std::strlen(c.name));
    }
}

} // namespace
