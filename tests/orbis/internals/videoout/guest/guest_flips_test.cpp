// A guest program flips two registered buffers 100 times through the video-out and event-queue
// entries its import slots were linked to, waiting on its flip event each time and checking the
// flip status, on a guest thread as a game does.
#include <filesystem>
#include <gtest/gtest.h>

#include "orbis/common/log.h"
#include "orbis/core/cpu_patches/trampolines.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/loader/elf_info.h"
#include "orbis/core/loader/nid.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/kernel/registration/kernel.h"
#include "orbis/internals/kernel/threads/pthread.h"
#include "orbis/internals/videoout/video_out.h"
#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "support/guest_runtime/guest_runtime.h"

namespace {

// Each first name must match a function pointer declared in kSource. The guest never assigns these
// pointers itself; it calls whatever the slot was linked to.
constexpr TestSupport::GuestImportSlot kImports[] = {
    {"vo_open", "sceVideoOutOpen", "libSceVideoOut"},
    {"vo_set_attribute", "sceVideoOutSetBufferAttribute", "libSceVideoOut"},
    {"vo_register", "sceVideoOutRegisterBuffers", "libSceVideoOut"},
    {"vo_add_flip_event", "sceVideoOutAddFlipEvent", "libSceVideoOut"},
    {"vo_submit_flip", "sceVideoOutSubmitFlip", "libSceVideoOut"},
    {"vo_flip_status", "sceVideoOutGetFlipStatus", "libSceVideoOut"},
    {"vo_event_data", "sceVideoOutGetEventData", "libSceVideoOut"},
    {"eq_create", "sceKernelCreateEqueue", "libkernel"},
    {"eq_wait", "sceKernelWaitEqueue", "libkernel"},
    {"eq_delete", "sceKernelDeleteEqueue", "libkernel"},
};

// Includes no headers, so FlipStatus and Event repeat the layouts the entries write, 64 and 32
// bytes, and must change together with them. Because fail always returns 1, "condition &&
// fail(...)" records the flip, the check number and the value seen, then breaks out. Pass i
// submits slot i % 2 with argument i: for i = 3 it expects event data 3, count 4, current buffer 1
// and nothing pending. values[2] is raised only after all checks of a pass succeed.
constexpr const char* kSource = R"(
int (*vo_open)(int, int, int, const void*);
void (*vo_set_attribute)(void*, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned);
int (*vo_register)(int, int, const unsigned long*, int, const void*);
int (*vo_add_flip_event)(long, int, void*);
int (*vo_submit_flip)(int, int, int, long);
int (*vo_flip_status)(int, void*);
int (*vo_event_data)(const void*, unsigned long*);
int (*eq_create)(long*, const char*);
int (*eq_wait)(long, void*, int, int*, const unsigned*);
int (*eq_delete)(long);

struct FlipStatus {
    unsigned long count, process_time, tsc;
    long flip_arg;
    unsigned long submit_tsc, reserved0;
    int gc_queue_num, flip_pending_num, current_buffer;
    unsigned reserved1;
};
struct Event {
    unsigned long ident;
    short filter;
    unsigned short flags;
    unsigned fflags;
    long data;
    unsigned long udata;
};
/* values[0] handle, [1] group, [2] completed flips, [3] first failing flip (-1 none),
   [4] what failed there, [5] the value seen */
struct Report {
    long values[8];
};
struct Report report;
static unsigned char display[2][4096];
static unsigned char attribute[40];

static int fail(long flip, long what, long seen) {
    report.values[3] = flip;
    report.values[4] = what;
    report.values[5] = seen;
    return 1;
}

void* flip_main(void* arg) {
    (void)arg;
    report.values[3] = -1;
    const int handle = vo_open(255, 0, 0, 0);
    report.values[0] = handle;
    vo_set_attribute(attribute, 0x80000000u, 1, 0, 64, 16, 64);
    const unsigned long addresses[2] = {(unsigned long)display[0], (unsigned long)display[1]};
    report.values[1] = vo_register(handle, 0, addresses, 2, attribute);
    long eq = -1;
    if (eq_create(&eq, "flips") != 0 || vo_add_flip_event(eq, handle, (void*)0x99) != 0) {
        fail(0, 1, 0);
        return 0;
    }
    for (long i = 0; i < 100; ++i) {
        const int rc = vo_submit_flip(handle, (int)(i % 2), 1, i);
        if (rc != 0 && fail(i, 2, rc)) break;
        struct Event ev;
        int count = 0;
        const unsigned timeout = 120000000; /* a hang guard */
        if (eq_wait(eq, &ev, 1, &count, &timeout) != 0 || count != 1) {
            fail(i, 3, count);
            break;
        }
        if (ev.ident != 6 && fail(i, 4, (long)ev.ident)) break;
        if (ev.filter != -13 && fail(i, 5, ev.filter)) break;
        if (ev.udata != 0x99 && fail(i, 6, (long)ev.udata)) break;
        unsigned long flip_arg = 0;
        if ((vo_event_data(&ev, &flip_arg) != 0 || flip_arg != (unsigned long)i) && fail(i, 7, (long)flip_arg)) break;
        struct FlipStatus status;
        if (vo_flip_status(handle, &status) != 0 && fail(i, 8, 0)) break;
        if (status.count != (unsigned long)(i + 1) && fail(i, 9, (long)status.count)) break;
        if (status.flip_arg != i && fail(i, 10, status.flip_arg)) break;
        if (status.current_buffer != (int)(i % 2) && fail(i, 11, status.current_buffer)) break;
        if (status.flip_pending_num != 0 && fail(i, 12, status.flip_pending_num)) break;
        report.values[2] = i + 1;
    }
    eq_delete(eq);
    return 0;
}
)";

TEST(GuestFlips, HundredFlipsWaitingOnTheFlipEvent) {
    Common::Log::ResetForTest(0);
    std::string error;
    // An empty result skips the test instead of failing it, with the reason in the skip message.
    const auto program = TestSupport::CompileGuestWithImports(kSource, kImports, &error);
    if (!program) {
        GTEST_SKIP() << "no guest toolchain: " << error;
    }
    Core::Linker* linker = TestSupport::StartGuestRuntime();
    // Done before the program is loaded, so that its import slots have bodies to be linked to.
    Core::RegisterHleBodies(&linker->HleSymbols(), Libraries::VideoOut::HleBodies());
    // With no hooks set, flips complete without a presenter; otherwise the guest's wait for its
    // flip event would run into its timeout.
    Libraries::VideoOut::CreateVideoOutDriver({});

    // Declared before the load and kept to the end of the test, so the directory outlives the
    // module loaded through it.
    TestSupport::TempDir dir;
    std::string load_error;
    Core::Module* module = TestSupport::LoadGuestProgram(linker, *program, dir, &load_error);
    ASSERT_NE(module, nullptr) << load_error;

    // Gives the address of a symbol inside the loaded module, used below for both a function and a
    // data object.
    const auto at = [&](const char* symbol) { return TestSupport::GuestSymbol(*module, *program, symbol); };
    std::string run_error;
    // The report is read right after this, so it relies on the call coming back only once
    // flip_main has finished.
    ASSERT_TRUE(TestSupport::RunGuestThread(at("flip_main"), "Flipper", &run_error)) << run_error;

    // Guest memory is read directly through its address; the indexes are those of Report.values in
    // the guest source.
    const long* report = reinterpret_cast<const long*>(at("report"));
    EXPECT_EQ(report[0], 1) << "handle";
    EXPECT_EQ(report[1], 0) << "attribute group";
    // flip_main stores -1 before anything else, so a report still at its initial zeros fails here
    // too and cannot pass for a clean run.
    EXPECT_EQ(report[3], -1) << "flip " << report[3] << " failed check " << report[4] << ", seen " << report[5];
    // A lower number is the count of passes that succeeded before the loop stopped.
    EXPECT_EQ(report[2], 100);
    Libraries::VideoOut::OrbisVideoOutFlipStatus host_status{};
    ASSERT_EQ(Libraries::VideoOut::sceVideoOutGetFlipStatus(1, &host_status), 0);
    // The guest never closes handle 1, so the host can still query the port and must see the same
    // total as the guest did.
    EXPECT_EQ(host_status.count, 100u);
    // This test has no fixture to tear the driver down, so it does so itself.
    Libraries::VideoOut::DestroyVideoOutDriver();
}

} // namespace
