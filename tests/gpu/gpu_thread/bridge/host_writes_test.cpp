// Guest memory the host writes through its guest addresses, on the machine's Vulkan driver
// (lavapipe under Xvfb): a file read into a buffer a draw already read, whose pages the GPU side
// write-protects, answers its length, and the same draw in the next frame shows the file's bytes.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_test.h"
#include "gpu/guest_memory/page_state.h"
#include "orbis/core/file_sys/devices.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "support/log_capture.h"

namespace HostWritesTest {
namespace {

using namespace DeviceFrame;
using namespace Zeph::GpuThread;
using GpuThreadTest::Stream;
namespace GM = Zeph::GuestMemory;

constexpr u64 kBase = 0x260000000; // inside the mirror window of a small sparse address space
constexpr u64 kVs = kBase + 0x1000;
constexpr u64 kPs = kBase + 0x1100;
constexpr u64 kTarget = kBase + 0x4000;
constexpr u64 kLabel = kBase + 0x8000;
constexpr u64 kConstants = kBase + 0x10000; // the draw's colour, at the start of the file's bytes
constexpr u32 kFileBytes = 0x3000;          // more than the host stream buffers: read in place

class HostWritesOnTheDevice : public DeviceTest {
protected:
    HostWritesOnTheDevice() : DeviceTest(kBase, 0x20000) {}
    void SetUp() override {
        DeviceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        Core::FileSys::CreateMountTableForTest();
        Core::FileSys::CreateHandleTableForTest();
        auto& handles = Core::FileSys::GetHandleTable();
        for (const char* stream : {"/dev/stdin", "/dev/stdout", "/dev/stderr"}) {
            handles.CreateStdHandle(stream, std::make_unique<Core::Devices::Logger>(stream, false));
        }
        std::filesystem::create_directories(dir.path() / "game");
        Core::FileSys::GetMountTable().Mount(dir.path() / "game", "/app0", true);
    }
    void TearDown() override {
        Core::FileSys::CreateMountTableForTest();
        Core::FileSys::CreateHandleTableForTest();
        DeviceTest::TearDown();
    }

    // The draw of the pixel stage that exports its four constants, then the label `value`.
    void DrawFrame(GpuJobQueue& queue, u64 value) {
        Stream s;
        DrawLinear(s, {.vs = kVs, .ps = kPs, .psUser = FloatsAt(kConstants, 4), .target = kTarget});
        s.Eop(kLabel, 2, 0, value);
        ASSERT_TRUE(RunJob(queue, JobOf({{s.Place(kBase), s.size()}})));
        ASSERT_TRUE(LabelHolds(kLabel, value));
    }
    // How many texels of the target do not hold `rgba`.
    u32 WrongTexels(const u8 (&rgba)[4]) const {
        u32 wrong = 0;
        for (u32 i = 0; i < 64 * 64; ++i) {
            wrong += std::memcmp(area->ptr(kTarget - kBase + 4 * i), rgba, 4) != 0 ? 1 : 0;
        }
        return wrong;
    }
};

TEST_F(HostWritesOnTheDevice, AFileReadIntoWatchedMemoryReachesTheNextDraw) {
    namespace K = Libraries::Kernel;
    struct Case {
        const char* name;
        s64 (*read)(s32 fd, void* buf, u64 nbytes);
    } cases[] = {
        {"read", [](s32 fd, void* buf, u64 n) { return K::sceKernelRead(fd, buf, n); }},
        {"read at an offset", [](s32 fd, void* buf, u64 n) { return K::sceKernelPread(fd, buf, n, 0); }},
    };
    // The file's colour, then bytes of its own to the end.
    std::string file(kFileBytes, '\0');
    const float blue[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    std::memcpy(file.data(), blue, sizeof(blue));
    for (u32 i = sizeof(blue); i < kFileBytes; ++i) {
        file[i] = static_cast<char>(i * 7 + 1);
    }
    dir.Write("game/colour.bin", file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(area->ptr(), 0, area->size());
        GM::Testing::ClearAllForTest();
        std::memcpy(area->ptr(kVs - kBase), kFullScreenVs, sizeof(kFullScreenVs));
        std::memcpy(area->ptr(kPs - kBase), kConstantPs, sizeof(kConstantPs));
        const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
        std::memcpy(area->ptr(kConstants - kBase), red, sizeof(red));

        RendererLink link(LinkConfig());
        LinkQueue gpu(link, "host writes GPU");
        TestSupport::LogCapture log(Common::Log::Level::Warning);
        DrawFrame(gpu.queue, 0x1111);
        EXPECT_EQ(WrongTexels({0xFF, 0x00, 0x00, 0xFF}), 0u) << NotedIssues(link.Renderer());
        ASSERT_EQ(GM::StateOf(GM::PageState[kConstants >> GM::kPageShift].load()), GM::kGuarded)
            << "the draw's constants are watched";

        const s32 fd = K::sceKernelOpen("/app0/colour.bin", 0, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(c.read(fd, area->ptr(kConstants - kBase), kFileBytes), s64{kFileBytes}) << log.Take();
        EXPECT_EQ(K::sceKernelClose(fd), 0);
        EXPECT_EQ(std::memcmp(area->ptr(kConstants - kBase), file.data(), kFileBytes), 0);

        DrawFrame(gpu.queue, 0x2222);
        EXPECT_EQ(WrongTexels({0x00, 0x00, 0xFF, 0xFF}), 0u) << NotedIssues(link.Renderer());
        gpu.queue.Stop();
    }
}

} // namespace
} // namespace HostWritesTest
