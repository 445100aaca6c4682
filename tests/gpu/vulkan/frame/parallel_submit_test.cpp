// Submit's choice between the serial walk and seats, on the machine's Vulkan driver (lavapipe)
// under Xvfb, with a draw path that only notes what it was asked to record.
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "gpu/gpu_thread/fixture.h"
#include "gpu/vulkan/frame/frame_record.h"
#include "gpu/vulkan/renderer/setup.h"
#include "support/vulkan/renderer_harness.h"

namespace {

using GpuThreadTest::Type3;

// Draw path and recorder in one object, so serial draws and the seats' draws end in the same Draw
// and the same counters.
struct NotingPath : Gpu::DrawPath, Gpu::ParallelRecorder {
    const char* Draw(u32, const u32*, u64, const Gpu::CpuRead&) override {
        // Every seat is given this same object, so Draw can run on several threads at once.
        std::lock_guard lock(mutex);
        // The position comes from the registers of the thread that is drawing. The set holds
        // distinct positions, while whileRecording counts calls, so 300 in both means that no draw
        // was missed or recorded twice.
        drawn.insert(Gpu::ThreadRegisters().packetPosition.dword);
        if (recordingBlocks && recordingBlocks()) {
            ++whileRecording;
        }
        return nullptr;
    }
    // A recorder is on offer in the serial tests too; there it is the seat count or the frame dump
    // that keeps the walk serial.
    Gpu::ParallelRecorder* Parallel() override { return this; }
    Gpu::PlanHooks PlanningHooks() override {
        Gpu::PlanHooks h;
        h.serialDraw = [this](u32 opcode, const u32* body, u64 available) {
            return Draw(opcode, body, available, read);
        };
        return h;
    }
    Gpu::SeatHooks Seats() override {
        Gpu::SeatHooks h;
        h.path = [this](u32) -> Gpu::DrawPath& { return *this; };
        return h;
    }
    // Stays at zero when no blocks are joined, which is how the tests tell a serial walk.
    void Join(std::span<Gpu::Block> blocks) override { joinedBlocks = blocks.size(); }

    Gpu::CpuRead read;
    std::mutex mutex;
    std::set<u64> drawn;
    size_t joinedBlocks = 0;
    std::function<bool()> recordingBlocks; // the texture side's view
    u32 whileRecording = 0;
};

class ParallelSubmit : public ::testing::Test {
protected:
    void Start(u32 seats) {
        context_ = TestSupport::SharedVulkan(&why_);
        if (context_ == nullptr) {
            // Skipping returns from Start only, and so does the assertion below. The tests
            // therefore check renderer_ themselves before going on.
            GTEST_SKIP() << why_;
        }
        Gpu::SetupInputs in;
        in.recordingSeats = seats;
        renderer_ = Gpu::CreateRenderer(*context_, in);
        ASSERT_NE(renderer_, nullptr);
        Gpu::FrameOf(renderer_->State()).drawPath = &path_;
        path_.recordingBlocks = renderer_->State().textureState.frameLink.recordingBlocks;
    }
    void TearDown() override {
        if (renderer_) {
            // path_ is declared after renderer_ and so is destroyed before it. Without this the
            // renderer would be left pointing at a dead path while it is torn down.
            Gpu::FrameOf(renderer_->State()).drawPath = &Gpu::FrameOf(renderer_->State()).defaultPath;
        }
    }
    // 300 draws, each after a register write, with a WRITE_DATA the CPU side runs.
    static std::vector<u32> Stream() {
        GpuThreadTest::Stream s;
        for (u32 i = 0; i < 300; ++i) {
            // Six dwords a draw: three for the register write and three for the draw. The
            // WRITE_DATA after the loop therefore starts at dword 1800.
            s.Raw({Type3(0x76, 2), 0x4C, i, Type3(0x2D, 2), 3, 2});
        }
        s.WriteData(0x1234567000, {1});
        return s.d;
    }
    void Submit(const std::vector<u32>& words) {
        // The segment only points at the words, so they must outlive the call, and for longer
        // where a test looks at set-aside packets.
        const Gpu::Segment segment{words.data(), words.size()};
        renderer_->Submit({&segment, 1}, read_, {}, {});
    }

    Gpu::VulkanContext* context_ = nullptr;
    std::string why_;
    std::unique_ptr<Gpu::Renderer> renderer_;
    NotingPath path_;
    // Guest addresses are handed back as host pointers unchanged.
    Gpu::CpuRead read_{nullptr, [](void*, const void* guest, u64) { return guest; }};
};

TEST_F(ParallelSubmit, SeatsRecordAFrameAndLeaveTheSerialWalksState) {
    Start(4);
    if (renderer_ == nullptr) {
        return;
    }
    const std::vector<u32> words = Stream();
    Gpu::Registers serial;
    struct Nothing : Gpu::PacketSink {
        void ExecutePacket(u32, const u32*, u64, u64, u64) override {}
    } sink;
    const Gpu::Segment segment{words.data(), words.size()};
    // The reference registers: WalkStream itself follows the register writes, so a sink that does
    // nothing is enough. The end position {1, 0} is just past the only segment.
    Gpu::WalkStream(serial, {&segment, 1}, {}, {1, 0}, true, sink);

    // The thread's registers outlive a test, so they are cleared to start from the same state as
    // the reference walk.
    Gpu::ThreadRegisters() = Gpu::Registers();
    Submit(words);
    EXPECT_EQ(path_.joinedBlocks, 3u); // 128, 128 and 44 draws
    EXPECT_EQ(path_.drawn.size(), 300u);
    EXPECT_EQ(path_.whileRecording, 300u); // the texture side knows not to wait
    EXPECT_FALSE(path_.recordingBlocks());
    EXPECT_EQ(Gpu::ThreadRegisters().sh, serial.sh);
    EXPECT_EQ(Gpu::ThreadRegisters().context, serial.context);
    const Gpu::SetAsidePackets aside = Gpu::SetAside(renderer_->State());
    EXPECT_TRUE(aside.complete);
    ASSERT_EQ(aside.packets.size(), 1u);
    // The packet is noted by its address in the submitted words, not as a copy.
    EXPECT_EQ(aside.packets[0], words.data() + 300 * 6);
    const Gpu::FrameCosts& costs = Gpu::FrameOf(renderer_->State()).costs;
    // One cost entry for each of the three parallel blocks, the second starting at draw 128.
    ASSERT_EQ(costs.table.size(), 3u);
    EXPECT_EQ(costs.table[1].firstDraw, 128u);
}

TEST_F(ParallelSubmit, WithoutRecorderThreadsOrInAFrameDumpTheWalkIsSerial) {
    struct Case {
        const char* name;
        u32 seats;
        bool dump;
    } cases[] = {{"one seat", 1, false}, {"frame dump", 4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.seats);
        if (renderer_ == nullptr) {
            return;
        }
        Gpu::FrameRecord& f = Gpu::FrameOf(renderer_->State());
        f.frameDump = c.dump;
        // Marker values: finding them unchanged after Submit shows that a serial walk leaves the
        // cost table alone.
        f.costs = {{{0, 3.0}}, 17.0};
        path_.joinedBlocks = 0;
        path_.drawn.clear();
        path_.whileRecording = 0;
        Submit(Stream());
        EXPECT_EQ(path_.joinedBlocks, 0u);
        EXPECT_EQ(path_.whileRecording, 0u);
        EXPECT_EQ(path_.drawn.size(), 300u);
        EXPECT_EQ(f.costs.previousFrameCost, 17.0);
        ASSERT_EQ(f.costs.table.size(), 1u);
        f.frameDump = false;
        // The path is put back here because TearDown will find no renderer after the reset. f
        // refers into the renderer and must not be used past it.
        f.drawPath = &f.defaultPath;
        renderer_.reset();
    }
}

} // namespace
