/*
 * These tests load a synthetic executable that holds the game's patch sites, run the installer on
 * it and check the log, the error, the written bytes and the records of applied patches. Load
 * compiles and links the program, single bytes are then flipped to imitate another build, and
 * Install turns an exception into a string. The later tests go further and run guest code through
 * the patched sites, to show that the replaced instructions still do their work. The installer
 * writes to process-wide state, so Load clears it each time, and all edits to the image must come
 * before the install that compares it.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/startup/game_patches.h"
#include "game/patches/code_stubs.h"
#include "game/patches/extras.h"
#include "game/patches/hooks.h"
#include "game/patches/installer.h"
#include "game/patches/runtime_links.h"
#include "game/patches/trampoline.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/linker/module.h"
#include "orbis/core/memory/code_write.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "support/game_sites/game_sites.h"
#include "support/guest_runtime/guest_runtime.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph::Patches;

// Keeps the temporary directory, the compiled program and the module together for one test. The
// module is a plain pointer set by Load, and the members below use it without a check, so Load has
// to succeed first.
struct Loaded {
    TestSupport::TempDir dir;
    Core::Module* module = nullptr;
    std::optional<TestSupport::GuestProgram> program;
    u8* At(u64 rva) const { return reinterpret_cast<u8*>(module->base_virtual_addr + rva); }
    // The linked image's code takes no plain stores: the bytes of another build go in through
    // the runtime's writer.
    void Put(u64 rva, const void* bytes, u64 size) const {
        // A failed assertion returns from this function only; the calling test carries on, marked
        // as failed.
        ASSERT_TRUE(Core::WriteGuestCode(module->base_virtual_addr + rva, bytes, size)) << rva;
    }
    // Changes the lowest bit of one byte, enough to make a comparison or a signature search fail
    // there. A second call at the same place restores it.
    void Flip(u64 rva) const {
        const u8 flipped = At(rva)[0] ^ 1;
        Put(rva, &flipped, 1);
    }
    // A variable or function of the program above the sites.
    template <typename T>
    T* Symbol(const char* name) const {
        // The type is the caller's word: the name is looked up and its address cast, with no check
        // that T fits the guest's declaration.
        return reinterpret_cast<T*>(TestSupport::GuestSymbol(*module, *program, name));
    }
};

// A synthetic executable with every site, loaded through the real loader, with `code` as its
// program above the sites.
void Load(Loaded& out, const char* code = "") {
    TestSupport::GuestSource source;
    // The start function is added behind the caller's code, so that code must not define an init
    // of its own.
    source.code = std::string(code) + "int init(void) { return 0; }\n";
    source.init = "init";
    TestSupport::UseGameSites(source);
    std::string error;
    out.program = TestSupport::CompileGuest(source, &error);
    ASSERT_TRUE(out.program) << error;
    Core::Linker* linker = TestSupport::StartGuestRuntime();
    out.module = TestSupport::LoadGuestProgram(linker, *out.program, out.dir, &error);
    ASSERT_NE(out.module, nullptr) << error;
    // Flags, the motion sound area and the patch records outlive a test. Cleared here, what a test
    // finds afterwards comes from its own install.
    std::memset(LiveFlagAvailable, 0, sizeof(LiveFlagAvailable));
    MotionSoundArea = nullptr;
    ClearAppliedPatchesForTest();
}

// Returns the log whether or not the install threw. The error string is written only on an
// exception, so callers pass an empty one and read empty as success. Exceptions of other kinds are
// not caught.
std::string Install(Loaded& loaded, const InstallSettings& settings, std::string* error) {
    TestSupport::LogCapture log;
    try {
        InstallGamePatches(*loaded.module, settings);
    } catch (const std::runtime_error& e) {
        *error = e.what();
    }
    return log.Take();
}

// Sites of this kind are optional by group. One changed byte drops the group's detours and the
// install still succeeds: registration costs 26 - 21 = 5, release 1 and label 2. The job queue
// patch and the 14 extras sites must not be affected by it.
TEST(Installer, InstallsEveryRowOnTheSupportedBytes) {
    struct Case {
        const char* name;
        std::function<void(Loaded&)> edit;
        const char* detours;
    } cases[] = {
        {"every site", [](Loaded&) {}, "Installed 26 game detours"},
        {"another registration site", [](Loaded& l) { l.Flip(0x1ea220 + 3); }, "Installed 21 game detours"},
        {"another release site", [](Loaded& l) { l.Flip(0x1c80b0 + 16); }, "Installed 25 game detours"},
        {"another label site", [](Loaded& l) { l.Flip(0xf3b80 + 16); }, "Installed 24 game detours"},
    };
    for (const Case& c : cases) {
        Loaded loaded;
        ASSERT_NO_FATAL_FAILURE(Load(loaded));
        c.edit(loaded);
        std::string error;
        const std::string log = Install(loaded, {}, &error);
        EXPECT_EQ(error, "") << c.name;
        EXPECT_NE(log.find("Job queue patched: spin loops at 011A5910"), std::string::npos) << c.name;
        EXPECT_NE(log.find(c.detours), std::string::npos) << c.name << "\n" << log;
        EXPECT_NE(log.find("Extras: installed 14 live code hook sites (Auto QTE ready for 5/5 prompt kinds)"),
                  std::string::npos)
            << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(LiveFlagAvailable), 8), std::string(8, '\1')) << c.name;
        // The detour at the frame update now jumps to its hook.
        EXPECT_EQ(loaded.At(0x1ea670)[0], 0xFF) << c.name;
        // The default settings need no motion sound records, so the area stays null.
        EXPECT_EQ(MotionSoundArea, nullptr);
    }
}

// Unlike the optional groups, a mismatch at one of these sites has to stop the start with an
// exception. The table has detour prologues and plain patch sites, which report different errors.
TEST(Installer, RequiredSitesEndTheStart) {
    struct Case {
        const char* name;
        u64 rva;
        s32 fps;
        const char* error;
    } cases[] = {
        {"frame update prologue", 0x1ea670, 60, "Engine prologue at RVA 0x1ea670 does not match EBOOT"},
        {"a gameplay fix prologue", 0x11180, 60, "Engine prologue at RVA 0x11180 does not match EBOOT"},
        {"a wait site", 0x2c62a0, 60, "Patch original bytes do not match"},
        {"the colour grading site", 0x166003, 60, "Patch original bytes do not match"},
        {"a motion operand above 60 fps", 0x62893, 61, "Patch original bytes do not match"},
    };
    for (const Case& c : cases) {
        Loaded loaded;
        ASSERT_NO_FATAL_FAILURE(Load(loaded));
        loaded.Flip(c.rva + 1);
        // The first byte of another detoured function serves as witness: if it is unchanged after
        // the error, the bytes were compared before that detour was written.
        const u8 kept = loaded.At(0x1ef9e0)[0];
        std::string error;
        InstallSettings settings;
        settings.fps = c.fps;
        Install(loaded, settings, &error);
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(loaded.At(0x1ef9e0)[0], kept) << c.name; // no detour was written
    }
}

// With these settings 28 detours are installed, two more than by default. The records are expected
// in a fixed order: the detours at 0 to 27, the seven motion operands at 28 to 34, then the spin
// waits, with the extras last.
TEST(Installer, FrameRateAboveSixtyPutsTheMotionSoundRecordsFirst) {
    Loaded loaded;
    ASSERT_NO_FATAL_FAILURE(Load(loaded));
    InstallSettings settings;
    settings.fps = 61;
    settings.width = 2560;
    std::string error;
    const std::string log = Install(loaded, settings, &error);
    ASSERT_EQ(error, "");
    EXPECT_NE(log.find("Installed 28 game detours"), std::string::npos);
    // 9 * 2560 / 1080 - 16 is 5.333, the same offset the UI data fixes use for this screen.
    EXPECT_FLOAT_EQ(AspectOffset, 9.0f * 2560 / 1080 - 16);
    // The rate is scaled from 59.94 and not from 60, so a setting of 61 means about 60.94 frames a
    // second.
    EXPECT_FLOAT_EQ(TargetFrameRate, 61.0f / 60 * 59.94f);
    ASSERT_NE(MotionSoundArea, nullptr);
    float compare;
    std::memcpy(&compare, MotionSoundArea, 4);
    EXPECT_FLOAT_EQ(compare, 0.01f);
    u64 count = 0;
    const AppliedPatch* entries = zeph_patches(&count);
    // More than 35 records are required before the loop and the check of entry 35 index into the
    // array.
    ASSERT_GT(count, 28u + 7);
    const u64 motion[7] = {0x62893, 0x63032, 0x2b539f, 0x2b5407, 0x2b58ad, 0x2b5915, 0x9e9fc};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(entries[28 + i].rva, motion[i]);
        EXPECT_STREQ(entries[28 + i].label, "hooks");
    }
    EXPECT_EQ(entries[35].rva, 0x166130u); // the spin waits follow
    EXPECT_STREQ(entries[count - 1].label, "extras");
}

TEST(Installer, StubsOutOfReachEndTheStart) {
    Loaded loaded;
    ASSERT_NO_FATAL_FAILURE(Load(loaded));
    // The space behind the module's reserved range is taken: the stubs land beyond rel32 reach.
    Core::MemoryManager* memory = loaded.module->memory;
    // Leaves 8 MiB behind the module's own range before the block that is to be taken.
    const u64 behind = loaded.module->base_virtual_addr + loaded.module->aligned_base_size + 0x800000;
    // After a process's earlier tests the programs lie high enough that the 4 GiB would cover the
    // memory the kernel keeps its thread objects in (from 0x200000000), which later tests need.
    if (behind + 0x100000000ull > 0x200000000ull) {
        GTEST_SKIP() << "the space behind this program holds the process's thread objects";
    }
    u64 taken = 0;
    // A rel32 jump reaches about 2 GiB either way, so 4 GiB of reserved space pushes whatever is
    // placed behind it out of range. The fixed flag matters: a block put elsewhere would leave the
    // near space free.
    ASSERT_EQ(memory->MapMemory(&taken, behind, 0x100000000ull, Core::MemoryProt::NoAccess, Core::MemoryMapFlags::Fixed,
                                Core::VMAType::Reserved, "taken"),
              0);
    std::string error;
    Install(loaded, {}, &error);
    EXPECT_EQ(error, "Spin wait stub out of rel32 range");
}

// One switch can need several sites, and patching just some of them would change the game's code
// halfway. The test breaks one site of a pair and expects the other to stay as it was.
TEST(Installer, ASwitchIsBuiltOnlyWithAllItsSites) {
    Loaded loaded;
    ASSERT_NO_FATAL_FAILURE(Load(loaded));
    const PatchImage image = ImageOf(*loaded.module);
    // Rage takes rows 3 and 4: without row 4's signature neither site is patched.
    const u64 row4 = FindSignature(image, "c5 fa 11 8b d8 01 00 00 c5 fa 10 4d f4 c5 f8 2e c8", 0);
    const u64 row3 = FindSignature(image, "80 8b 68 01 00 00 80 c5 fa 11 8b d8 01 00 00 c5 f8 2e e0 73 20", 7);
    // Both must be found before the flip, since afterwards row 4's signature no longer matches.
    ASSERT_NE(row4, kNoSite);
    ASSERT_NE(row3, kNoSite);
    // Byte 16 is the last of the 17 in the signature. The site's own first byte stays 0xC5, so the
    // check on it below still tells patched from unpatched.
    loaded.Flip(row4 + 16);
    std::string error;
    const std::string log = Install(loaded, {}, &error);
    ASSERT_EQ(error, "");
    // Flag 3 is off while its neighbour is still on, and the log's 12 sites are the full 14 less
    // this pair.
    EXPECT_EQ(LiveFlagAvailable[3], 0);
    EXPECT_EQ(LiveFlagAvailable[2], 1);
    EXPECT_EQ(loaded.At(row3)[0], 0xC5);
    EXPECT_EQ(loaded.At(row4)[0], 0xC5);
    EXPECT_NE(log.find("Extras: installed 12 live code hook sites"), std::string::npos) << log;
}

// The game's code around its sites, entered by a program the way the game's own code enters it:
// each thunk sets the registers its site reads and calls it; the rest of each function (a return
// behind the site) is put into the image by the test.
constexpr const char* kSiteCaller = R"(
__asm__(".text\n"
        "lock_at:\n" /* rdi site, rsi the lock word the site exchanges 1 into through rcx */
        "  mov %rsi, %rcx\n  mov $1, %edx\n  jmp *%rdi\n"
        "with_rbx:\n" /* rdi site, rsi the rbx it reads; xmm0-2 pass through */
        "  push %rbx\n  mov %rsi, %rbx\n  call *%rdi\n  pop %rbx\n  ret\n"
        "divide_at:\n" /* rdi site, xmm0 over xmm1, the divisor where the site reads it */
        "  push %rbp\n  mov %rsp, %rbp\n  sub $0xE0, %rsp\n  vmovss %xmm1, -0xD4(%rbp)\n"
        "  call *%rdi\n  leave\n  ret\n");
void lock_at(unsigned long long site, volatile unsigned long long* lock);
void with_rbx(unsigned long long site, volatile void* rbx, float value, float high, float low);
float divide_at(unsigned long long site, float value, float divisor);

unsigned long long base; /* the image's address */
unsigned long long clamp_site; /* where a clamped value is stored at rbx + 0x1d0 */
volatile unsigned long long lock_word;
volatile unsigned long long shared_count;
volatile unsigned wait_word;
volatile int waited;
volatile float object[0x80];
float next_value;
float quotient;
unsigned detoured;

void* call_detoured(void* arg) {
    detoured = ((unsigned (*)(void))(base + 0x1ef9e0))();
    return arg;
}
void* count_through_lock(void* arg) {
    for (int i = 0; i < 100000; ++i) {
        lock_at(base + 0x18cf80, &lock_word);
        shared_count = shared_count + 1;
        __atomic_store_n(&lock_word, 0, __ATOMIC_RELEASE);
    }
    return arg;
}
void* wait_for_word(void* arg) {
    with_rbx(base + 0x2c62a0, &wait_word, 0, 0, 0);
    waited = 1;
    return arg;
}
void* store_clamped(void* arg) {
    with_rbx(clamp_site, object, next_value, 10.0f, 0.0f);
    return arg;
}
void* divide(void* arg) {
    quotient = divide_at(base + 0x1CC20F, 3.0f, 2.0f);
    return arg;
}
)";

// Runs the patched code instead of looking at its bytes. Guest threads enter each site through
// small thunks, and the results are read back from the guest's variables: a call through the
// detour, a lock shared by two threads, a wait, a clamped store and a division.
TEST(Installer, PatchedSitesStillDoTheGamesWork) {
    Loaded loaded;
    ASSERT_NO_FATAL_FAILURE(Load(loaded, kSiteCaller));
    // Writes single bytes, and only where the image still holds the 0xCC filler, so a wrong
    // address fails here instead of overwriting a site.
    const auto put = [&](u64 rva, std::vector<u8> bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            ASSERT_EQ(loaded.At(rva)[i], 0xCC) << "no site at " << rva + i;
            loaded.Put(rva + i, &bytes[i], 1);
        }
    };
    // The frame delta's epilogue behind its prologue, and the callee its prologue calls.
    put(0x1ef9f0, {0x48, 0x83, 0xC4, 0x10, 0x5B, 0x41, 0x5E, 0x5D, 0xC3});
    put(0x2e9fa0, {0xB8, 0xED, 0x5E, 0x00, 0x00, 0xC3});
    // Each site is a fragment of a larger function. A return right behind it lets a thunk call the
    // fragment and get control back.
    put(0x18cf80 + 12, {0xC3});
    put(0x2c62a0 + 5, {0xC3});
    put(0x1cc217, {0xC3});
    // The search has to come before the install, which overwrites part of the sequence. The 16
    // bytes limit the value and then store it; the store at offset 8 is what gets patched, so
    // entering at the start runs the limiting first.
    const u64 clamp = FindSignature(ImageOf(*loaded.module), "c5 fa 5f c2 c5 fa 5d c1 c5 fa 11 83 d0 01 00 00", 0);
    ASSERT_NE(clamp, kNoSite);
    put(clamp + 16, {0xC3});
    *loaded.Symbol<u64>("base") = loaded.module->base_virtual_addr;
    *loaded.Symbol<u64>("clamp_site") = loaded.module->base_virtual_addr + clamp;

    Zeph::Settings settings;
    settings.resolution = 17; // 2560x1080
    ASSERT_NO_THROW(Zeph::InstallStartupGamePatches(*loaded.module, settings, false));
    // For each patched address, the first byte must now open a call, a direct jump or an indirect
    // one.
    for (const u64 rva : {u64{0x1ef9e0}, u64{0x18cf80}, u64{0x2c62a0}, u64{0x1cc20f}, clamp + 8}) {
        EXPECT_NE(loaded.At(rva)[0], 0xCC) << rva;
        EXPECT_TRUE(loaded.At(rva)[0] == 0xE8 || loaded.At(rva)[0] == 0xE9 || loaded.At(rva)[0] == 0xFF) << rva;
    }
    const auto at = [&](const char* name) { return TestSupport::GuestSymbol(*loaded.module, *loaded.program, name); };
    const auto run = [&](const char* name) {
        std::string error;
        ASSERT_TRUE(TestSupport::RunGuestThread(at(name), name, &error)) << error;
    };

    // Through the detour and the trampoline, whose copied call is re-aimed at the same callee.
    run("call_detoured");
    // This value comes from the callee placed at 0x2e9fa0. Had the copied call kept its old
    // relative distance, it would have landed somewhere else.
    EXPECT_EQ(*loaded.Symbol<u32>("detoured"), 0x5EEDu);

    // Each thread adds 1 to the count 100000 times by a separate read and write. If the patched
    // lock ever let both in at once, additions could be lost and the total fall below 200000.
    Libraries::Kernel::Pthread* counters[2] = {TestSupport::StartGuestThread(at("count_through_lock"), "Count1"),
                                               TestSupport::StartGuestThread(at("count_through_lock"), "Count2")};
    for (Libraries::Kernel::Pthread* thread : counters) {
        ASSERT_NE(thread, nullptr);
        void* value = nullptr;
        ASSERT_EQ(Libraries::Kernel::posix_pthread_join(thread, &value), 0);
    }
    EXPECT_EQ(*loaded.Symbol<u64>("shared_count"), 200000u);

    // The guest thread writes this variable while the test reads it, hence the atomic view.
    auto* waited = reinterpret_cast<std::atomic<s32>*>(loaded.Symbol<s32>("waited"));
    Libraries::Kernel::Pthread* waiter = TestSupport::StartGuestThread(at("wait_for_word"), "Waiter");
    ASSERT_NE(waiter, nullptr);
    // Gives the thread time to start and to show a wait that ends too early. The word is still 0
    // at this point.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(waited->load(), 0) << "returned before the word was set";
    reinterpret_cast<std::atomic<u32>*>(loaded.Symbol<u32>("wait_word"))->store(1);
    void* value = nullptr;
    // Joined before the last check, so the write to waited has happened by then.
    ASSERT_EQ(Libraries::Kernel::posix_pthread_join(waiter, &value), 0);
    EXPECT_EQ(waited->load(), 1);

    // Infinite magic keeps the stored value while its live byte is set.
    float* const stored = loaded.Symbol<float>("object") + 0x1d0 / 4;
    *stored = 5.0f;
    *loaded.Symbol<float>("next_value") = 7.0f;
    // 7 lies between the limits 0 and 10 and passes the clamp unchanged. With the flag set the
    // store is left out and the old 5 remains; with it cleared the same call writes 7. Clearing it
    // also keeps the flag from reaching later tests.
    LiveFlags[1] = 1;
    run("store_clamped");
    EXPECT_EQ(*stored, 5.0f);
    LiveFlags[1] = 0;
    run("store_clamped");
    EXPECT_EQ(*stored, 7.0f);

    run("divide");
    // The plain quotient is 3 / 2 = 1.5. The patched site also multiplies by the screen's width
    // relative to 16:9, 23040 / 17280 = 1.3333, which makes 2.
    EXPECT_FLOAT_EQ(*loaded.Symbol<float>("quotient"), 1.5f * (2560.0f * 9) / (1080.0f * 16));
}

} // namespace

namespace {

// The game's frame loop as its code runs it: each frame the period, then the measured delta.
constexpr const char* kFrameLoop = R"(
unsigned long long base;
long long ticks; /* what the game measured: two frames at 120 fps */
float frame_times[3];
int whole_rate;
void* run_frames(void* arg) {
    for (int i = 0; i < 3; ++i) {
        ((void (*)(void))(base + 0x1efe10))();
        *(volatile long long*)(base + 0x1a77f40) = ticks;
        *(volatile unsigned*)(base + 0x3cdcc0) = 1;
        ((unsigned (*)(void))(base + 0x1ef9e0))();
        frame_times[i] = *(volatile float*)(base + 0x3cdca0);
    }
    whole_rate = *(volatile int*)(base + 0x1a77f30);
    return arg;
}
)";

// Three passes of the guest's frame loop at 120 fps, each calling the period function and then the
// delta function, with the resulting frame time saved after every pass.
TEST(Installer, TheFrameLoopRunsAtTheChosenRate) {
    Loaded loaded;
    ASSERT_NO_FATAL_FAILURE(Load(loaded, kFrameLoop));
    // The frame delta's epilogue behind its prologue, and the callee its prologue calls.
    const std::vector<u8> epilogue{0x48, 0x83, 0xC4, 0x10, 0x5B, 0x41, 0x5E, 0x5D, 0xC3};
    // These go in before the install. The loop calls the whole function, so it needs the end of
    // the frame delta and the callee as well as the detoured start.
    loaded.Put(0x1ef9f0, epilogue.data(), epilogue.size());
    const std::vector<u8> callee{0xB8, 0xED, 0x5E, 0x00, 0x00, 0xC3};
    loaded.Put(0x2e9fa0, callee.data(), callee.size());
    Zeph::Settings settings;
    settings.fps = 120;
    ASSERT_NO_THROW(Zeph::InstallStartupGamePatches(*loaded.module, settings, false));
    *loaded.Symbol<u64>("base") = loaded.module->base_virtual_addr;
    // The measured time is given in ticks of the counter, so it is derived from this machine's
    // frequency: two frames of 1 / 119.88 s each.
    const f64 frequency = static_cast<f64>(Links.tsc_frequency());
    *loaded.Symbol<s64>("ticks") = std::llround(2.0 * frequency / 119.88);
    std::string error;
    ASSERT_TRUE(TestSupport::RunGuestThread(TestSupport::GuestSymbol(*loaded.module, *loaded.program, "run_frames"),
                                            "Frames", &error))
        << error;
    const f32* frame_times = loaded.Symbol<f32>("frame_times");
    // Every pass measures two frames' worth of ticks, yet the first two report the nominal single
    // frame; from the third on the measurement counts.
    EXPECT_FLOAT_EQ(frame_times[0], 1.0f / 119.88f);
    EXPECT_FLOAT_EQ(frame_times[1], 1.0f / 119.88f);
    EXPECT_FLOAT_EQ(frame_times[2], 2.0f / 119.88f);
    // The game's whole-number rate holds the chosen 120, while the frame times follow 120 / 60 *
    // 59.94 = 119.88.
    EXPECT_EQ(*loaded.Symbol<s32>("whole_rate"), 120);
}

} // namespace
