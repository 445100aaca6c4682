// The game's linear copy kernel on the machine's Vulkan driver (lavapipe under Xvfb): recognised
// from its program's footer, done by the CPU over memory no GPU side has seen, left to its
// dispatch when the images overlap or one is a decoded video picture, and copied on the device
// when the GPU wrote its source, with the guest's bytes holding the copy after the frame. A
// synthetic executable puts the images in the game's own region.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_test.h"
#include "mirror_bytes.h"
#include "diagnostics/video_pictures.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/frame/linear_copy.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "orbis/core/linker/linker.h"
#include "orbis/core/linker/module.h"
#include "support/log_capture.h"
#include "support/module_writer.h"

namespace CopyLinkTest {
namespace {

using namespace DeviceFrame;
using namespace Zeph::GpuThread;
using GpuThreadTest::Stream;
using TestSupport::GuestArea;

constexpr u64 kBase = 0x260000000; // inside the mirror window of a small sparse address space
constexpr u64 kAreaSize = 0x20000;
constexpr u64 kVsProgram = kBase + 0x4000;
constexpr u64 kSamplingProgram = kBase + 0x4100;
constexpr u64 kStoreProgram = kBase + 0x4600;
constexpr u64 kLoadStoreProgram = kBase + 0x4700;
constexpr u64 kScratch = kBase + 0x6000;
constexpr u64 kCopyProgram = kBase + 0x4800;
constexpr u64 kTable = kBase + 0x5000;  // the source T#, then the destination T#
constexpr u64 kVSharp = kBase + 0x5100; // the copy's constant buffer
constexpr u64 kParams = kBase + 0x5200; // dstX, dstY, srcX, srcY, width, height
constexpr u64 kSource = kBase + 0x8000;
constexpr u64 kDestination = kBase + 0xC000;
constexpr u64 kLabels[2] = {kBase + 0x10200, kBase + 0x10300}; // the earlier frame's, the copy's
constexpr u64 kTarget = kBase + 0x14000; // a 64 x 64 linear target a draw samples the destination into
constexpr u32 kSide = 64;
constexpr u32 kBytes = kSide * kSide * 4;
constexpr u64 kRegionOffsets[2] = {0x14F7228, 0x14F7234};

// Program words as llvm-mc-14 -arch=amdgcn -mcpu=bonaire encodes them, behind the program header:
//   s_load_dwordx4 s[4:7], s[0:1], 0x0 / s_load_dwordx8 s[8:15], s[2:3], 0x0
//   s_load_dwordx8 s[16:23], s[2:3], 0x8 / s_waitcnt lgkmcnt(0)
//   s_buffer_load_dwordx8 s[24:31], s[4:7], 0x0 / s_waitcnt lgkmcnt(0)
//   image_load v[2:5], v[0:1], s[8:15] dmask:0xf unorm / s_waitcnt vmcnt(0)
//   image_store v[2:5], v[0:1], s[16:23] dmask:0xf unorm / s_endpgm
// reads one image and stores another, with its constants behind the V# user data 0-1 points at
// and its T#s in the table user data 2-3 points at; the footer names it the game's copy kernel.
constexpr u32 kCopyCs[] = {0xBEEB03FF, 6,          0xC0820100, 0xC0C40300, 0xC0C80308, 0xBF8C007F, 0xC2CC0500,
                           0xBF8C007F, 0xF0001F00, 0x00020200, 0xBF8C0F70, 0xF0201F00, 0x00040200, 0xBF810000};
constexpr u64 kCopyKernelFooter = 0xCCDEBD80F02A77AAull;

// A 64 x 64 linear RGBA8 image (tile index 8) at `address`.
std::array<u32, 8> TSharpOf(u64 address) {
    std::array<u32, 8> t{};
    t[0] = static_cast<u32>(address >> 8);
    t[1] = (static_cast<u32>(address >> 40) & 0x3F) | 10u << 20;
    t[2] = (kSide - 1) | (kSide - 1) << 14;
    t[3] = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 8u << 20 | 9u << 28;
    t[4] = (kSide - 1) << 13;
    return t;
}
void PutTSharp(u64 at, u64 address) {
    const std::array<u32, 8> t = TSharpOf(address);
    std::memcpy(reinterpret_cast<void*>(at), t.data(), sizeof(t));
}

u32 Lo(u64 a) { return static_cast<u32>(a); }
u32 Hi(u64 a) { return static_cast<u32>(a >> 32); }
constexpr u32 kRawDwords = 4u << 15 | 4u << 12 | 0xFAC; // a raw buffer of 32-bit uints

// A frame whose dispatch reads the first 256 bytes at `read` (into scratch memory), so that the
// GPU has seen them and their pages are watched.
Stream ReadFrame(u64 read) {
    Stream s;
    s.Raw({SetSh(3), 0x207, 64, 1, 1});
    s.Raw({SetSh(2), 0x20C, Lo(kLoadStoreProgram >> 8), Lo(kLoadStoreProgram >> 40)});
    s.Raw({SetSh(2), 0x212, 0x41, 8 << 1});
    s.Raw({SetSh(8), 0x240, Lo(read), Hi(read), 256, kRawDwords, Lo(kScratch), Hi(kScratch), 256, kRawDwords});
    s.Raw({GpuThreadTest::Type3(0x15, 4), 1, 1, 1, 1});
    s.Eop(kLabels[0], 2, 0, 0x7272727272727272);
    return s;
}

// The copy kernel over 8 x 8 groups of 8 x 8.
void Copy(Stream& s) {
    s.Raw({SetSh(3), 0x207, 8, 8, 1});
    s.Raw({SetSh(2), 0x20C, Lo(kCopyProgram >> 8), Lo(kCopyProgram >> 40)});
    s.Raw({SetSh(2), 0x212, 0x41, 4 << 1});
    s.Raw({SetSh(4), 0x240, Lo(kVSharp), Hi(kVSharp), Lo(kTable), Hi(kTable)});
    s.Raw({GpuThreadTest::Type3(0x15, 4), 8, 8, 1, 1});
}

// The copy frame: the store into the source's first 256 bytes when asked, then the copy kernel,
// then the end-of-pipe label.
Stream CopyFrame(bool storeFirst) {
    Stream s;
    if (storeFirst) {
        s.Raw({SetSh(3), 0x207, 64, 1, 1});
        s.Raw({SetSh(2), 0x20C, Lo(kStoreProgram >> 8), Lo(kStoreProgram >> 40)});
        s.Raw({SetSh(2), 0x212, 0x41, 4 << 1});
        s.Raw({SetSh(4), 0x240, Lo(kSource), Hi(kSource), 256, kRawDwords});
        s.Raw({GpuThreadTest::Type3(0x15, 4), 1, 1, 1, 1});
    }
    Copy(s);
    s.Eop(kLabels[1], 2, 0, 0x7373737373737373);
    return s;
}

class CopyOnTheDevice : public DeviceTest {
protected:
    CopyOnTheDevice() : DeviceTest(kBase, kAreaSize) {}
    void SetUp() override {
        DeviceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // The game's executable, whose data names the area as the game's own region.
        Core::Linker* linker = Core::CreateLinkerForTest();
        TestSupport::ModuleSpec spec;
        spec.segments = {TestSupport::ModuleSegment{
            .flags = 7, .vaddr = 0, .bytes = std::vector<u8>(0x1000, 0), .memsz = 0x1500000}};
        const auto built = TestSupport::BuildSelf(spec);
        const auto path = dir.Write(
            "eboot.bin", std::string_view(reinterpret_cast<const char*>(built.bytes.data()), built.bytes.size()));
        ASSERT_EQ(linker->LoadModule(path), 0);
        const u64 base = linker->GetModule(0)->base_virtual_addr;
        const u64 region = kBase;
        const u32 size = kAreaSize;
        std::memcpy(reinterpret_cast<void*>(base + kRegionOffsets[0]), &region, 8);
        std::memcpy(reinterpret_cast<void*>(base + kRegionOffsets[1]), &size, 4);
    }
    void TearDown() override {
        Core::CreateLinkerForTest();
        DeviceTest::TearDown();
    }

    // Fresh memory with no watched pages (the cases must not see each other's tracking): the
    // programs, the copy's T#s from the source to `destination`, and the source's bytes.
    void FreshMemory(u64 destination) {
        area.reset();
        Zeph::GuestMemory::Testing::ClearAllForTest();
        area = std::make_unique<GuestArea>(kBase, kAreaSize);
        std::memset(area->ptr(), 0, area->size());
        std::memcpy(area->ptr(kVsProgram - kBase), kFullScreenVs, sizeof(kFullScreenVs));
        std::memcpy(area->ptr(kSamplingProgram - kBase), kSamplingPs, sizeof(kSamplingPs));
        std::memcpy(area->ptr(kStoreProgram - kBase), kStoreCs, sizeof(kStoreCs));
        std::memcpy(area->ptr(kLoadStoreProgram - kBase), kLoadStoreCs, sizeof(kLoadStoreCs));
        std::memcpy(area->ptr(kCopyProgram - kBase), kCopyCs, sizeof(kCopyCs));
        u8* footer = area->ptr(kCopyProgram - kBase + sizeof(kCopyCs));
        std::memcpy(footer, kFooterSignature, sizeof(kFooterSignature));
        std::memcpy(footer + 16, &kCopyKernelFooter, 8);
        PutTSharp(kTable, kSource);
        PutTSharp(kTable + 32, destination);
        const u32 vsharp[4] = {Lo(kParams), Hi(kParams), 32, kRawDwords};
        std::memcpy(area->ptr(kVSharp - kBase), vsharp, sizeof(vsharp));
        const u32 params[6] = {0, 0, 0, 0, kSide, kSide};
        std::memcpy(area->ptr(kParams - kBase), params, sizeof(params));
        for (u32 i = 0; i < kBytes; ++i) area->ptr(kSource - kBase)[i] = Pattern(i);
    }
    static u8 Pattern(u32 i) { return static_cast<u8>(i * 13 + 1); }

    // Runs `s` as one job on `queue` and waits for its end-of-pipe label to hold `value`.
    void Frame(GpuJobQueue& queue, const Stream& s, u64 at, u64 label, u64 value) {
        ASSERT_TRUE(RunJob(queue, JobOf({{s.Place(at), s.size()}})));
        ASSERT_TRUE(LabelHolds(label, value));
    }
};

TEST_F(CopyOnTheDevice, TheCopyKernelIsDoneWithoutItsProgram) {
    using P = Gpu::CopyPath;
    struct Case {
        const char* name;
        bool storeFirst;
        u64 readFirst; // an earlier frame's dispatch read 256 bytes here; 0: none
        u64 destination;
        P path; // the path taken; none when the dispatch keeps it
        bool copied;
        const char* line;
        std::array<u64, 2> picture{}; // a decoded video picture's two planes; 0: none
    } cases[] = {
        {"untracked pages are copied by the CPU, with no dispatch", false, 0, kDestination, P::Cpu, true, nullptr},
        {"a source the GPU wrote is copied on the device", true, 0, kDestination, P::PerRow, true, nullptr},
        {"a source the GPU read is copied inside the mirror", false, kSource, kDestination, P::Mirror, true,
         nullptr},
        {"an untracked source onto watched pages goes through staging", false, kDestination, kDestination,
         P::Staging, true, nullptr},
        {"overlapping images are left to the dispatch", false, 0, kSource + 0x100, P(-1), false, Gpu::kCopyOverlap},
        {"a source that is a decoded picture is left to the dispatch", false, 0, kDestination, P(-1), false, nullptr,
         {kSource, kSource + 0x10000}},
        {"a destination that is a picture's chroma plane is left to the dispatch", false, 0, kDestination, P(-1),
         false, nullptr, {kBase + 0x1000, kDestination}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshMemory(c.destination);

        Zeph::ForgetVideoPictures();
        if (c.picture[0] != 0) {
            Zeph::RegisterVideoPicture(c.picture[0], c.picture[1]);
        }

        RendererLink link(LinkConfig());
        LinkQueue gpu(link, "copy GPU");
        GpuJobQueue& queue = gpu.queue;
        TestSupport::LogCapture log(Common::Log::Level::Warning);
        if (c.readFirst != 0) {
            Frame(queue, ReadFrame(c.readFirst), kBase + 0x1000, kLabels[0], 0x7272727272727272);
        }
        Frame(queue, CopyFrame(c.storeFirst), kBase, kLabels[1], 0x7373737373737373);
        queue.Stop();

        ASSERT_NE(link.Renderer(), nullptr);
        Gpu::Renderer::Impl& r = link.Renderer()->State();
        std::string issues;
        bool lineNoted = false;
        {
            std::lock_guard lock(r.reports.issueMutex);
            for (const auto& i : r.reports.issues) {
                issues += i + "\n";
                lineNoted = lineNoted || (c.line != nullptr && i == c.line);
            }
        }
        const Gpu::FrameRecord& f = Gpu::FrameOf(r);
        for (u32 p = 0; p < 4; ++p) {
            EXPECT_EQ(f.linearCopies[p].load(), p == static_cast<u32>(c.path) ? 1u : 0u) << "path " << p << "\n"
                                                                                       << issues;
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(lineNoted) << issues;
        }
        Zeph::ForgetVideoPictures();
        if (!c.copied) continue;
        auto want = [&](u32 i) {
            if (c.storeFirst && i < 256) return static_cast<u8>((3 * (i / 4) + 5) >> (8 * (i % 4)));
            return Pattern(i);
        };
        // The guest's bytes, and the mirror's where the copy ran on the device.
        const std::vector<u8> mirror =
            c.path == P::Cpu ? std::vector<u8>{} : BridgeTest::ReadMirror(*link.Renderer(), kDestination, kBytes);
        u32 wrong = 0, first = kBytes, wrongInMirror = 0;
        for (u32 i = 0; i < kBytes; ++i) {
            if (area->ptr(kDestination - kBase)[i] != want(i)) {
                ++wrong;
                first = std::min(first, i);
            }
            wrongInMirror += !mirror.empty() && mirror[i] != want(i) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u) << "first wrong byte " << first << "\n" << log.Take() << issues;
        EXPECT_EQ(wrongInMirror, 0u) << issues;
    }
}


// A texture over the copy's destination that no frame looked at since the CPU copied into its
// pages shows the copied bytes when it is sampled again: the copy stamps the pages it wrote, which
// the texture's change check reads once the pages are watched again by another reader.
TEST_F(CopyOnTheDevice, ATextureOverACopyDoneByTheCpuShowsTheCopiedBytes) {
    FreshMemory(kDestination);
    auto old = [](u32 i) { return static_cast<u8>(i * 7 + 2); };
    for (u32 i = 0; i < kBytes; ++i) area->ptr(kDestination - kBase)[i] = old(i);
    RendererLink link(LinkConfig());
    LinkQueue gpu(link, "copy GPU");
    TestSupport::LogCapture log(Common::Log::Level::Warning);
    auto sample = [&](u64 value) {
        Stream s;
        DrawSampled(s, {.vs = kVsProgram, .ps = kSamplingProgram, .tsharp = TSharpOf(kDestination), .target = kTarget});
        s.Eop(kLabels[0], 2, 0, value);
        Frame(gpu.queue, s, kBase + 0x2000, kLabels[0], value);
    };
    auto targetHolds = [&](auto want) {
        u32 wrong = 0;
        for (u32 i = 0; i < kBytes; ++i) wrong += area->ptr(kTarget - kBase)[i] != want(i) ? 1 : 0;
        return wrong;
    };
    sample(0x7171);
    ASSERT_EQ(targetHolds(old), 0u) << log.Take() << NotedIssues(link.Renderer());

    // The game maps its memory there anew: the pages are no longer watched. The copy then writes
    // them on the CPU, and a dispatch reads them (so they are watched again) in the same frame.
    VAddr out = 0;
    ASSERT_EQ(TestSupport::GuestMemory().UnmapMemory(kDestination, kBytes), 0);
    ASSERT_EQ(TestSupport::GuestMemory().MapMemory(&out, kDestination, kBytes, Core::MemoryProt::CpuReadWrite,
                                                   Core::MemoryMapFlags::Fixed, Core::VMAType::Flexible),
              0);
    ASSERT_EQ(out, kDestination);
    Stream s;
    Copy(s);
    s.Raw({SetSh(3), 0x207, 64, 1, 1});
    s.Raw({SetSh(2), 0x20C, Lo(kLoadStoreProgram >> 8), Lo(kLoadStoreProgram >> 40)});
    s.Raw({SetSh(2), 0x212, 0x41, 8 << 1});
    s.Raw({SetSh(8), 0x240, Lo(kDestination), Hi(kDestination), kBytes, kRawDwords, Lo(kScratch), Hi(kScratch), 256,
           kRawDwords});
    s.Raw({GpuThreadTest::Type3(0x15, 4), 1, 1, 1, 1});
    s.Eop(kLabels[1], 2, 0, 0x7373737373737373);
    Frame(gpu.queue, s, kBase, kLabels[1], 0x7373737373737373);
    const Gpu::FrameRecord& f = Gpu::FrameOf(link.Renderer()->State());
    ASSERT_EQ(f.linearCopies[static_cast<size_t>(Gpu::CopyPath::Cpu)].load(), 1u) << NotedIssues(link.Renderer());

    sample(0x7172);
    EXPECT_EQ(targetHolds(&Pattern), 0u) << log.Take() << NotedIssues(link.Renderer());
}

} // namespace
} // namespace CopyLinkTest
