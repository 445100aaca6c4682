// The built executable runs a synthetic game's frame loop without a renderer: each frame submits a
// command buffer with a memory write and an end-of-pipe label with interrupt, waits for the
// end-of-pipe event on its queue, checks both values and goes on; after 100 frames it flips a
// registered display buffer, waits for the flip event on the same queue, and then calls a drawing
// function, which is still unresolved and ends the run at the boundary.
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/guest_toolchain.h"
#include "support/temp_dir.h"
#include "zeph_process.h"

namespace {

constexpr const char* kFrameLoopSource = R"(
struct Event {
    unsigned long long ident;
    short filter;
    unsigned short flags;
    unsigned fflags;
    long long data;
    unsigned long long udata;
};
int (*create_eq)(long long*, const char*);
int (*wait_eq)(long long, struct Event*, int, int*, const unsigned*);
int (*add_eq)(long long, unsigned long long, void*);
int (*submit)(unsigned, const void* const*, const unsigned*, const void* const*, const unsigned*);
int (*vo_open)(int, int, int, const void*);
void (*vo_set_attribute)(void*, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned);
int (*vo_register)(int, int, const unsigned long long*, int, const void*);
int (*vo_add_flip_event)(long long, int, void*);
int (*flip)(int, int, int, long long);
int (*draw)(void*, unsigned, unsigned);

static unsigned cmd[16];
static volatile unsigned long long label;
static volatile unsigned written;
static unsigned char display[4096];
static unsigned char attribute[40];

void entry(void* params, void (*exit_function)(void)) {
    (void)params;
    (void)exit_function;
    long long eq = 0;
    if (create_eq(&eq, "frame") != 0 || add_eq(eq, 64, (void*)0) != 0) {
        return;
    }
    for (unsigned f = 1; f <= 100; ++f) {
        const unsigned long long w = (unsigned long long)&written;
        const unsigned long long l = (unsigned long long)&label;
        unsigned i = 0;
        /* WRITE_DATA of f to `written`, then EVENT_WRITE_EOP of f to `label` with an interrupt. */
        cmd[i++] = 0xC0033700;
        cmd[i++] = 5u << 8;
        cmd[i++] = (unsigned)w;
        cmd[i++] = (unsigned)(w >> 32);
        cmd[i++] = f;
        cmd[i++] = 0xC0044700;
        cmd[i++] = 0x504;
        cmd[i++] = (unsigned)l;
        cmd[i++] = ((unsigned)(l >> 32) & 0xFFFF) | (2u << 24) | (2u << 29);
        cmd[i++] = f;
        cmd[i++] = 0;
        const void* addrs[1] = {cmd};
        const unsigned sizes[1] = {i * 4};
        if (submit(1, addrs, sizes, 0, 0) != 0) {
            return;
        }
        do {
            struct Event ev;
            int n = 0;
            const unsigned timeout = 60000000;
            if (wait_eq(eq, &ev, 1, &n, &timeout) != 0 || n != 1 || ev.ident != 64 || ev.filter != -14) {
                return;
            }
        } while (label < f);
        if (label != f || written != f) {
            return;
        }
    }
    const int handle = vo_open(255, 0, 0, 0);
    vo_set_attribute(attribute, 0x80000000u, 1, 0, 32, 32, 32);
    const unsigned long long buffer = (unsigned long long)display;
    if (handle != 1 || vo_register(handle, 0, &buffer, 1, attribute) != 0 ||
        vo_add_flip_event(eq, handle, (void*)0) != 0 || flip(handle, 0, 1, 7) != 0) {
        return;
    }
    for (;;) {
        struct Event ev;
        int n = 0;
        const unsigned timeout = 60000000;
        if (wait_eq(eq, &ev, 1, &n, &timeout) != 0 || n != 1) {
            return;
        }
        if (ev.ident == 6 && ev.filter == -13) {
            if (((unsigned long long)ev.data >> 16) != 7) {
                return;
            }
            break;
        }
    }
    draw(0, 0, 0);
}
int init(void) { return 0; }
)";

TestSupport::ModuleImport Import(const char* name, const char* library) { return TestSupport::GuestImport(name, library); }

TEST(FrameLoop, HundredFramesWithTheNullGpuAFlipThenTheDrawBoundary) {
    TestSupport::GuestSource source;
    source.code = kFrameLoopSource;
    source.imports = {{"create_eq", Import("sceKernelCreateEqueue", "libkernel")},
                      {"wait_eq", Import("sceKernelWaitEqueue", "libkernel")},
                      {"add_eq", Import("sceGnmAddEqEvent", "libSceGnmDriver")},
                      {"submit", Import("sceGnmSubmitCommandBuffers", "libSceGnmDriver")},
                      {"vo_open", Import("sceVideoOutOpen", "libSceVideoOut")},
                      {"vo_set_attribute", Import("sceVideoOutSetBufferAttribute", "libSceVideoOut")},
                      {"vo_register", Import("sceVideoOutRegisterBuffers", "libSceVideoOut")},
                      {"vo_add_flip_event", Import("sceVideoOutAddFlipEvent", "libSceVideoOut")},
                      {"flip", Import("sceVideoOutSubmitFlip", "libSceVideoOut")},
                      {"draw", Import("sceGnmDrawIndexAuto", "libSceGnmDriver")}};
    source.init = "init";
    // With ZEPH_NULL_GPU the frames take the renderer-less path, which says so once however many
    // frames ran; without it they go to the renderer backend, which without a device (the child
    // has no display) completes them silently.
    struct Case {
        bool nullGpu;
        bool note;
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nullGpu ? "ZEPH_NULL_GPU" : "the renderer backend");
        if (c.nullGpu) {
            setenv("ZEPH_NULL_GPU", "1", 1);
        } else {
            unsetenv("ZEPH_NULL_GPU");
        }
        TestSupport::TempDir install;
        TestSupport::TempDir games;
        const EntryTest::GameRun run = EntryTest::RunGame(source, install, games, false);
        unsetenv("ZEPH_NULL_GPU");
        const std::string& log = run.log;
        EXPECT_EQ(run.outcome.exit_code, 2) << run.outcome.err << log;
        EXPECT_TRUE(EntryTest::BoundaryLine(log).starts_with("RUNTIME_GRAPHICS_BOUNDARY sceGnmDrawIndexAuto [")) << log;
        const std::string note = "Renderer: not built yet; the GPU stays null";
        const std::size_t first = log.find(note);
        ASSERT_EQ(first != std::string::npos, c.note) << log;
        if (c.note) {
            EXPECT_EQ(log.find(note, first + 1), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("skipped"), std::string::npos) << log;
    }
}

} // namespace
