// The look-ahead over a made-up submission: context and SH register writes, several draws, a
// dispatch and an indirect buffer. It requests the stages and pipelines of the draws met, notes the
// indirect buffer, stops at a packet running past its buffer, and leaves the register files exactly
// as they were. The fixed-state rules are checked on their own over register tables.
#include <algorithm>
#include <bit>
#include <future>
#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "gpu/vulkan/pipelines/lookahead.h"
#include "pipeline_fixture.h"

namespace PipelineTest {
namespace {

using F = Gpu::FixedPipelineState;

constexpr u32 kColor8888 = 10;
constexpr u32 kRgba8Unorm = 37;
constexpr u32 kRgba8Srgb = 43;
constexpr u32 kSrgbNumber = 6; // CB_COLORn_INFO's NUMBER_TYPE

// The colour-format service as the texture side will give it, for the one format used here.
u32 TestColorFormat(u32 info) {
    // The format sits in bits 2 to 6 and the number type in bits 8 to 10. An info word of 0x28
    // gives format 10 and so kRgba8Unorm. 0x628 has number type 6 as well and gives kRgba8Srgb.
    // Any other format returns 0, which the "unknown colour format" case relies on with its 31.
    if ((info >> 2 & 0x1F) != kColor8888) {
        return 0;
    }
    return (info >> 8 & 7) == kSrgbNumber ? kRgba8Srgb : kRgba8Unorm;
}

// A type-3 packet header: the top two bits are the type, then the count, then the opcode. The
// count is the number of payload dwords minus one, so Header(0x69, 1) is 0xC0016900 and promises
// two dwords after it.
u32 Header(u32 op, u32 count) { return 0xC0000000u | count << 16 | op << 8; }

// A stream of packets.
struct Stream {
    std::vector<u32> d;
    // The payload is the offset plus the values, so its length minus one is just values.size().
    // Context(0xA08E, {0xF}) pushes 0xC0016900, 0x8E, 0xF.
    Stream& Set(u32 op, u32 offset, std::initializer_list<u32> values) {
        d.push_back(Header(op, static_cast<u32>(values.size())));
        d.push_back(offset);
        d.insert(d.end(), values);
        return *this;
    }
    // The packet carries an offset from the start of its register space, not the full register
    // number: 0xA202 is written as 0x202. Sh and Uconfig do the same from their own bases.
    Stream& Context(u32 reg, std::initializer_list<u32> v) { return Set(0x69, reg - 0xA000, v); }
    Stream& Sh(u32 reg, std::initializer_list<u32> v) { return Set(0x76, reg - 0x2C00, v); }
    Stream& Uconfig(u32 reg, std::initializer_list<u32> v) { return Set(0x79, reg - 0xC000, v); }
    // Here the payload is given whole, so one is taken off for the count. It must not be empty:
    // the unsigned subtraction would wrap and fill the upper header bits with ones.
    Stream& Packet(u32 op, std::initializer_list<u32> payload) {
        d.push_back(Header(op, static_cast<u32>(payload.size()) - 1));
        d.insert(d.end(), payload);
        return *this;
    }
    Stream& DrawAuto(u32 indices) { return Packet(0x2D, {indices, 2}); }
    // The low register takes address bits 8 to 39 and the high one the bits from 40 up, so
    // 0x100000 becomes 0x1000 and 0. The low eight bits are lost, and a program must therefore
    // start at a multiple of 256.
    Stream& VertexProgram(u64 address) { return Sh(0x2C48, {static_cast<u32>(address >> 8), static_cast<u32>(address >> 40)}); }
    Stream& PixelProgram(u64 address) { return Sh(0x2C08, {static_cast<u32>(address >> 8), static_cast<u32>(address >> 40)}); }
    // One RGBA8 target with pixel output, triangles.
    Stream& OneTarget() {
        // Later packets override these, so a test calls OneTarget first and then changes single
        // registers. The six words from 0xA318 reach 0xA31D, which sets the sample count field to
        // 0; a test that wants more samples must write that register afterwards.
        Context(0xA202, {1 << 4});                             // CB_COLOR_CONTROL: normal
        Context(0xA08E, {0xF});                                // CB_TARGET_MASK
        Context(0xA1C5, {0x4});                                // SPI_SHADER_COL_FORMAT
        Context(0xA318, {0x1000, 0, 0, 0, kColor8888 << 2, 0}); // CB_COLOR0_BASE .. ATTRIB
        return Uconfig(0xC242, {4});                           // VGT_PRIMITIVE_TYPE: triangle list
    }
};

// The first words of the game's own clear vertex program.
alignas(256) constexpr u32 kClearProgram[16] = {0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1,
                                   0x4A0000C1, 0x7E020B01, 0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF,
                                   0x03020001, 0xF800020F, 0x03030303, 0xBF810000};

// The draw side's preparation: a stage's key is its address and stage; every call is recorded.
class FakePreparer : public Gpu::StagePreparer {
public:
    // The defaulted comparison lets a test compare the whole recorded sequence with the expected
    // one, order and repeats included.
    struct Call {
        u8 stage;
        u64 address;
        u8 variant;
        bool operator==(const Call&) const = default;
    };
    bool Prepare(u8 stage, u64 address, const void*, u64, u32, u32, u8 variant, Gpu::Prepared& out) override {
        std::lock_guard lock(mutex);
        calls.push_back({stage, address, variant});
        // Program addresses have zero low bits, so the stage number fits there without a clash:
        // the pixel program at 0x300000 gets key 0x300001. SetUp enters its stages under these
        // same keys, and the two must stay in step, or the walk would meet stages that are not
        // compiled.
        out.key = address | stage;
        out.variant = variant;
        out.input.stage = stage;
        out.code = {0xBF810000}; // s_endpgm
        // Only the clear-rectangle test sets clearAddress. Elsewhere it stays 0, which no program
        // in the streams uses, so those stages get the single end instruction.
        if (address == clearAddress) {
            out.code.assign(std::begin(kClearProgram), std::end(kClearProgram));
        }
        return true;
    }
    std::mutex mutex;
    std::vector<Call> calls;
    u64 clearAddress = 0;
};

class Lookahead : public RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        // A skip in the base SetUp returns from that function only, so this one would go on and
        // use a renderer that may not exist.
        if (IsSkipped() || renderer_ == nullptr) {
            return;
        }
        // The renderer keeps a plain pointer to a member of this fixture, so the fixture must not
        // go away while the renderer can still call it.
        R().preparer = &preparer_;
        settings_.colorFormat = TestColorFormat;
        // The stages the stream names are compiled already, so nothing is translated here.
        for (u64 vs : {kVsA, kVsB}) {
            EnterStage(Stage(vs, kTriangleVertex, Gpu::GlslCompiler::Vertex));
        }
        // The key is the program address with the stage number in the low bits, 1 for pixel and 2
        // for compute. Vertex stages are number 0, so their key is the bare address.
        EnterStage(Stage(kPsA | 1, kColorPixel, Gpu::GlslCompiler::Fragment));
        EnterStage(Stage(kCsA | 2, "#version 460\nlayout(local_size_x = 1) in;\nvoid main() {}\n",
                         Gpu::GlslCompiler::Compute));
    }
    void TearDown() override {
        if (renderer_ != nullptr) {
            // Pipelines are built on other threads. They are waited for while the renderer and the
            // fixture's members are all still alive.
            WaitForBuilds();
        }
        RendererTest::TearDown();
    }
    // The end is a position, a segment index and a dword count inside it; the number of buffers
    // with 0 means the whole submission. The segments only point into the buffers, which must stay
    // unchanged during the call.
    void Run(std::vector<std::vector<u32>>& buffers, u64 endSegment, u64 endDwords, bool onRecorder) {
        std::vector<Gpu::Segment> segments;
        for (const auto& b : buffers) {
            segments.push_back({b.data(), b.size()});
        }
        Gpu::RequestStages(R(), settings_, regs_, segments, read_, endSegment, endDwords, onRecorder);
    }
    // The futures are copied under the lock and waited for after it is released. Waiting with the
    // lock held could deadlock, since a build changes the pipeline tables under the exclusive
    // lock. The copies also stay valid when a finished build drops its table entry.
    void WaitForBuilds() {
        std::vector<std::shared_future<Gpu::CompiledPipeline>> futures;
        {
            std::shared_lock lock(R().shaders.shaderLock);
            for (auto& [key, f] : R().pipelineTables.inFlight) {
                futures.push_back(f);
            }
        }
        for (auto& f : futures) {
            f.wait();
        }
    }
    // Counts requests, not successes: a failed build leaves an entry with a null pipeline and is
    // counted too. Waiting first lets the builds finish before the tables are read.
    size_t PipelinesRequested() {
        WaitForBuilds();
        std::shared_lock lock(R().shaders.shaderLock);
        return R().pipelineTables.pipelines.size() + R().pipelineTables.inFlight.size();
    }
    // Compares whole lines, not parts of them, so the text given must match the reported one
    // exactly.
    size_t IssuesWith(const std::string& text) {
        std::lock_guard lock(R().reports.issueMutex);
        return static_cast<size_t>(std::count(R().reports.issues.begin(), R().reports.issues.end(), text));
    }

    // Multiples of 256, as the program registers require, and far enough apart that no two stages
    // share a key.
    static constexpr u64 kVsA = 0x100000, kVsB = 0x200000, kPsA = 0x300000, kCsA = 0x400000;
    FakePreparer preparer_;
    Gpu::LookaheadSettings settings_;
    Gpu::RegisterFiles regs_;
    // By default no guest memory can be read: each request gets null. A test that needs program
    // words puts its own reader here.
    Gpu::CpuRead read_{nullptr, [](void*, const void*, u64) -> const void* { return nullptr; }};
};

TEST_F(Lookahead, RequestsTheStagesAndPipelinesOfTheRestAndLeavesTheRegistersAlone) {
    Stream first;
    first.OneTarget().VertexProgram(kVsA).PixelProgram(kPsA).DrawAuto(3);
    first.Packet(0x3F, {0x1000, 0, 4}); // INDIRECT_BUFFER: not followed
    // The pixel program is not set again. SH registers keep their values between draws, so this
    // draw is expected to ask for kPsA once more with the new vertex stage.
    first.VertexProgram(kVsB).DrawAuto(6);
    first.Packet(0x2F, {7});              // NUM_INSTANCES
    first.Packet(0x26, {0x5000, 0x12});   // INDEX_BASE
    first.Packet(0x2A, {1});              // INDEX_TYPE: 32 bits
    Stream second;
    second.Sh(0x2E0C, {static_cast<u32>(kCsA >> 8), 0}).Packet(0x15, {1, 1, 1, 0}); // DISPATCH_DIRECT
    second.VertexProgram(kVsA).DrawAuto(3);                                          // the first draw again
    second.Packet(0x3F, {0x2000, 0, 4});
    std::vector<std::vector<u32>> buffers = {first.d, second.d};

    // Values the stream does not write, spread over different members. If the walk cleared the
    // register files at its end instead of restoring them, these would be lost and the comparison
    // would fail.
    regs_.colorTags[3] = 0x77;
    regs_.predicationAddress = 0x1230;
    regs_.indexSize = 2;
    regs_.context[5] = 0xABCD;
    const Gpu::RegisterFiles before = regs_;
    Run(buffers, buffers.size(), 0, false);
    EXPECT_EQ(regs_, before) << "the walk changed the register files";

    using Call = FakePreparer::Call;
    // Stages are asked for in stream order, and the repeated draw asks for its two again. Only the
    // pipeline request is saved for it.
    const std::vector<Call> want = {{0, kVsA, 0}, {1, kPsA, 0}, {0, kVsB, 0}, {1, kPsA, 0},
                                    {2, kCsA, 0}, {0, kVsA, 0}, {1, kPsA, 0}};
    EXPECT_EQ(preparer_.calls, want);
    EXPECT_EQ(IssuesWith("PM4 INDIRECT_BUFFER not executed (the chain is the submitted buffers)"), 1u)
        << "one line for the text, the walk going on after it";
    const Gpu::PipelineCaps& caps = R().pipelineCaps;
    // Library parts link cheaply on the draw's own thread, so that path asks for no pipeline.
    const size_t pipelines = caps.path == Gpu::ShaderPath::Gpl && caps.fastLinking ? 0 : 2;
    // The two are kVsA with kPsA and kVsB with kPsA. The third draw has the state of the first and
    // finds its pipeline already asked for.
    EXPECT_EQ(PipelinesRequested(), pipelines) << "the repeated draw asks for nothing new";
    if (pipelines != 0) {
        std::shared_lock lock(R().shaders.shaderLock);
        for (const auto& [key, pair] : R().pipelineTables.pipelines) {
            EXPECT_NE(pair.pipeline, VK_NULL_HANDLE);
        }
    }
}

TEST_F(Lookahead, TheGamesClearRectangleTakesTheBuiltInShaderWithoutGeometryStage) {
    ASSERT_NE(R().clearVertexShader.module, VK_NULL_HANDLE);
    // Static, so that the reader lambda below can use it without a capture. A lambda with a
    // capture would not convert to the plain function pointer that read_ holds.
    static const u64 program = reinterpret_cast<u64>(&kClearProgram[0]);
    ASSERT_EQ(program & 0xFF, 0u) << "a program address holds 256-byte units";
    preparer_.clearAddress = program;
    // Guest memory here is the host's: the program's words are read where they are.
    read_ = {nullptr, [](void*, const void* guest, u64 length) -> const void* {
                 // Only a read that starts at the program and stays within its 64 bytes is
                 // answered; anything else gets null, so the walk cannot be led past the array.
                 return reinterpret_cast<u64>(guest) == program && length <= sizeof(kClearProgram) ? guest : nullptr;
             }};
    Stream s;
    // Primitive type 17 is the rect list and replaces the triangle list that OneTarget has just
    // set. It stays in force for the second draw, so the two draws differ in their vertex program
    // alone.
    s.OneTarget().Uconfig(0xC242, {17}).VertexProgram(program).DrawAuto(3);
    s.VertexProgram(kVsA).DrawAuto(3); // another program: an ordinary rect list
    std::vector<std::vector<u32>> buffers = {s.d};
    Run(buffers, 1, 0, false);
    // No pixel program is set in this stream, so each draw asks for its vertex stage only.
    ASSERT_EQ(preparer_.calls.size(), 2u);
    EXPECT_EQ(preparer_.calls[0].variant, 1) << "prepared as the clear candidate";
    EXPECT_EQ(preparer_.calls[1].variant, 0);
    WaitForBuilds();
    std::shared_lock lock(R().shaders.shaderLock);
    ASSERT_EQ(R().pipelineTables.pipelines.size(), 2u);
    for (const auto& [key, pair] : R().pipelineTables.pipelines) {
        EXPECT_NE(pair.pipeline, VK_NULL_HANDLE);
    }
    // Only the ordinary one has the geometry stage, for its vertex stage's export mask (0).
    ASSERT_EQ(R().pipelineTables.rectListShaders.size(), 1u);
    EXPECT_EQ(R().pipelineTables.rectListShaders.begin()->first, 0u);
}

TEST_F(Lookahead, StartsAtTheWalkPositionAndStopsAtTheBlockEnd) {
    Stream s;
    s.OneTarget().PixelProgram(kPsA).VertexProgram(kVsA).DrawAuto(3);
    // The stream's length after the first draw, so it falls on a packet boundary. A position
    // inside a packet would make the walk read payload as a header.
    const u64 secondDraw = s.d.size();
    s.VertexProgram(kVsB).DrawAuto(3);
    std::vector<std::vector<u32>> buffers = {s.d, s.d};
    // The submission is one two-draw stream given twice, four vertex calls in all. Starting at the
    // second draw leaves 1 + 2 = 3; ending at secondDraw in the second buffer leaves 2 + 1 = 3;
    // ending there at 0 leaves 2.
    struct Case {
        const char* name;
        u64 segment, offset, endSegment, endDwords;
        size_t vertexCalls;
    } cases[] = {
        {"whole submission", 0, 0, 2, 0, 4},
        {"from the second draw", 0, secondDraw, 2, 0, 3},
        {"block ending inside the second buffer", 0, 0, 1, secondDraw, 3},
        {"block whose end count is 0 stops before it", 0, 0, 1, 0, 2},
        {"walk position past the submission", 2, 0, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        preparer_.calls.clear();
        regs_ = {};
        regs_.segmentIndex = c.segment;
        regs_.dwordOffset = c.offset;
        // The walk starts from the registers as they are: the frame walk has run the first part.
        if (c.offset != 0) {
            // The skipped part held the packet that sets the pixel program, so its register is
            // filled by hand. Index 0x08 is register 0x2C08 less the SH base 0x2C00.
            regs_.sh[0x08] = static_cast<u32>(kPsA >> 8);
        }
        Run(buffers, c.endSegment, c.endDwords, true);
        // The pixel stage's calls are recorded as well, so only those of stage 0 are counted.
        EXPECT_EQ(std::count_if(preparer_.calls.begin(), preparer_.calls.end(),
                                [](const FakePreparer::Call& x) { return x.stage == 0; }),
                  static_cast<long>(c.vertexCalls));
    }
}

TEST_F(Lookahead, HostileStreamsAreReadOnlyInsideTheirBuffers) {
    struct Case {
        const char* name;
        std::vector<u32> stream;
        size_t calls;
        // True where a packet claims more dwords than its buffer has left: a draw header with
        // count 1 promises two and none follow. A bad register offset lies in a packet of correct
        // length, so the walk can pass it and reports no overrun.
        bool stopped;
    } cases[] = {
        // Count 0x3FFF claims 16 K dwords of a 3-dword buffer.
        {"count past the end", {Header(0x69, 0x3FFF), 0x202, 0x10}, 0, true},
        {"draw header at the very end", {Header(0x2D, 1)}, 0, true},
        {"register offset past the file", {Header(0x69, 2), 5000, 1, 2}, 0, false},
        {"write running past the file's end", {Header(0x76, 3), 1023, 1, 2, 3}, 0, false},
        {"zero dwords and type-2 fillers", {0, 0x80000000, 0x12345678}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        preparer_.calls.clear();
        {
            std::lock_guard lock(R().reports.issueMutex);
            // The lines outlive a walk. Without this, the overrun reported by the first cases
            // would still be found in the later ones, which expect none.
            R().reports.issues.clear();
        }
        regs_ = {};
        std::vector<std::vector<u32>> buffers = {c.stream};
        Run(buffers, 1, 0, false);
        EXPECT_EQ(preparer_.calls.size(), c.calls);
        EXPECT_EQ(IssuesWith("PM4 packet runs past the end of its command buffer; look-ahead stopped"),
                  c.stopped ? 1u : 0u);
        EXPECT_EQ(regs_, Gpu::RegisterFiles{});
    }
}

TEST_F(Lookahead, ImpossibleStatesFailTheirBuildWithALine) {
    // A target format no device draws into, and 128 samples on a single target. Without pixel
    // stage every path asks for the pipeline ahead.
    settings_.colorFormat = [](u32) -> u32 { return 0x7FFF; };
    Stream s;
    // Written after OneTarget, which sets this register to 0. The sample field holds a power of
    // two, so 7 stands for 128 samples.
    s.OneTarget().Context(0xA31D, {7 << 12}).VertexProgram(kVsA).DrawAuto(3);
    std::vector<std::vector<u32>> buffers = {s.d};
    Run(buffers, 1, 0, false);
    WaitForBuilds();
    std::shared_lock lock(R().shaders.shaderLock);
    // A failed build still leaves its entry, with a null pipeline, so the table records that this
    // state was tried.
    ASSERT_EQ(R().pipelineTables.pipelines.size(), 1u);
    EXPECT_EQ(R().pipelineTables.pipelines.begin()->second.pipeline, VK_NULL_HANDLE);
    // The table is no longer needed, and releasing its lock here means that the issue mutex is not
    // taken while it is held.
    lock.unlock();
    // 32767 is the 0x7FFF returned by the format function above, and 0 is the colour slot. The
    // state is refused with one line.
    EXPECT_EQ(IssuesWith("pipeline state refused: colour format 32767 at 0"), 1u);
}

// Register tables for the derivation: a context write per entry.
struct Reg {
    u32 reg, value;
};

// Starts from the registers of a plain one-target draw and then applies the case's own, so a case
// lists just what differs. Since they come later, {0xC242, 8} replaces the 4 of the base.
Gpu::RegisterFiles Files(std::initializer_list<Reg> regs) {
    Gpu::RegisterFiles f;
    const Reg base[] = {{0xA202, 1 << 4}, {0xA08E, 0xF}, {0xA1C5, 0x4}, {0xA318, 0x1000}, {0xA31C, kColor8888 << 2},
                        {0xC242, 4},      {0x2C08, 0x10}};
    // The highest base is tested first, because a uconfig register number is also above the
    // context base. 0xC242 lands in uconfig[0x242], 0xA31C in context[0x31C] and 0x2C08 in
    // sh[0x08]. A number below 0x2C00 would wrap to a huge index, so the tables must not hold one.
    for (const Reg& r : base) {
        (r.reg >= 0xC000 ? f.uconfig[r.reg - 0xC000] : r.reg >= 0xA000 ? f.context[r.reg - 0xA000] : f.sh[r.reg - 0x2C00]) = r.value;
    }
    for (const Reg& r : regs) {
        (r.reg >= 0xC000 ? f.uconfig[r.reg - 0xC000] : r.reg >= 0xA000 ? f.context[r.reg - 0xA000] : f.sh[r.reg - 0x2C00]) = r.value;
    }
    return f;
}

// Source factor in bits 0 to 4, operation in 5 to 7, destination factor in 8 to 12, enable in bit
// 30. Blend(2, 3, 8) is 0x40000862. The alpha fields stay 0 and count only if the caller adds bit
// 29; then its source is at bit 16, its operation at 21 and its destination at 24.
u32 Blend(u32 src, u32 op, u32 dst) { return 1u << 30 | dst << 8 | op << 5 | src; }

TEST(FixedStateRules, RegistersGiveTheStateOrNoPipeline) {
    // Each colour target has 15 registers, so the second begins at 0xA327, with its info word at
    // +4 and its attributes at +5.
    const u32 second = 0xA318 + 15; // CB_COLOR1_BASE
    struct Case {
        const char* name;
        // An initializer_list does not own its values. They live as long as the cases table, so a
        // Case must not be kept beyond it.
        std::initializer_list<Reg> regs;
        bool described;
        // A plain function pointer, so the lambdas may not capture. It is null where no state is
        // expected, as there is nothing to look at then.
        void (*check)(const F&);
        bool deviceInterlock = false; // the device orders fragments
        bool interlockDraw = false;   // the draw blends colour slot 0 in its pixel program
    } cases[] = {
        {"one target", {}, true,
         [](const F& s) {
             EXPECT_EQ(s.colorCount, 1);
             EXPECT_EQ(s.colorFormats[0], kRgba8Unorm);
             EXPECT_EQ(s.samples, 1);
             EXPECT_EQ(s.blend[0].writeMask, 0xF);
             EXPECT_TRUE(s.Has(F::NegativeOneToOne));
             EXPECT_TRUE(s.Has(F::HasPixelShader));
         }},
        {"targets of 4 and 2 samples",
         {{0xA31D, 2 << 12}, {0xA1C5, 0x44}, {0xA08E, 0xFF}, {second, 0x2000}, {second + 4, kColor8888 << 2},
          {second + 5, 1 << 12}},
         false, nullptr},
        {"128 samples halve to what the device has", {{0xA31D, 7 << 12}}, true,
         [](const F& s) { EXPECT_EQ(s.samples, 4); }},
        {"colour mode 2", {{0xA202, 2 << 4}}, false, nullptr},
        {"primitive type 8", {{0xC242, 8}}, false, nullptr},
        {"rect list", {{0xC242, 17}}, true, [](const F& s) { EXPECT_TRUE(s.Has(F::RectList)); }},
        {"unknown colour format and no depth", {{0xA31C, 31 << 2}}, false, nullptr},
        {"zero viewport height", {{0xA206, 4}, {0xA111, 0}}, false, nullptr},
        {"minimum of one and zero becomes an add of zeros", {{0xA1E0, Blend(1, 2, 0)}}, true,
         [](const F& s) {
             // Vulkan's MIN and MAX ignore the blend factors, so a scaled minimum cannot be passed
             // on as it is. The source times one against the destination times zero has the
             // minimum 0 for unorm colours, and an add with both factors zero gives just that.
             EXPECT_EQ(s.blend[0].colorOp, VK_BLEND_OP_ADD);
             EXPECT_EQ(s.blend[0].srcColor, VK_BLEND_FACTOR_ZERO);
             EXPECT_EQ(s.blend[0].dstColor, VK_BLEND_FACTOR_ZERO);
         }},
        {"maximum of one and zero becomes an add that keeps them", {{0xA1E0, Blend(1, 3, 0)}}, true,
         [](const F& s) {
             // The maximum of the source and zero is the source itself for values that are not
             // negative, so an add of source times one and destination times zero gives the same
             // result.
             EXPECT_EQ(s.blend[0].colorOp, VK_BLEND_OP_ADD);
             EXPECT_EQ(s.blend[0].srcColor, VK_BLEND_FACTOR_ONE);
             EXPECT_EQ(s.blend[0].dstColor, VK_BLEND_FACTOR_ZERO);
         }},
        {"maximum of source and destination colour squares, alpha taking the colour fields",
         {{0xA1E0, Blend(2, 3, 8)}}, true,
         [](const F& s) {
             // Each side multiplied by itself is a square, which MAX would drop along with its
             // factors. The masks note that squaring is wanted; the value 1 stands for colour slot
             // 0.
             EXPECT_EQ(s.blend[0].colorOp, VK_BLEND_OP_MAX);
             EXPECT_EQ(s.squareColorMask, 1);
             EXPECT_EQ(s.squareAlphaMask, 1);
         }},
        {"separate alpha adding squares the colour only", {{0xA1E0, Blend(2, 3, 8) | 1u << 29 | 1u << 16}}, true,
         [](const F& s) {
             // With bit 29 set, alpha has its own fields: source factor one, operation add,
             // destination factor zero. No square arises there, so only the colour mask is set.
             EXPECT_EQ(s.squareColorMask, 1);
             EXPECT_EQ(s.squareAlphaMask, 0);
         }},
        {"separate alpha maximum of source and destination alpha squares the alpha only",
         {{0xA1E0, Blend(1, 0, 0) | 1u << 29 | 4u << 16 | 3u << 21 | 6u << 24}}, true,
         [](const F& s) {
             EXPECT_EQ(s.squareColorMask, 0);
             EXPECT_EQ(s.squareAlphaMask, 1);
             EXPECT_EQ(s.blend[0].alphaOp, VK_BLEND_OP_MAX);
         }},
        {"no square masks while depth is written", {{0xA1E0, Blend(2, 3, 8)}, {0xA010, 3}, {0xA200, 0x6}}, true,
         [](const F& s) { EXPECT_EQ(s.squareColorMask | s.squareAlphaMask, 0); }},
        {"no square masks under a stencil test",
         {{0xA1E0, Blend(1, 0, 0) | 1u << 29 | 4u << 16 | 3u << 21 | 6u << 24}, {0xA010, 3}, {0xA011, 1}, {0xA200, 1}},
         true, [](const F& s) { EXPECT_EQ(s.squareColorMask | s.squareAlphaMask, 0); }},
        {"factor codes past the table give one", {{0xA1E0, Blend(31, 0, 25)}}, true,
         [](const F& s) {
             // The factor fields are five bits wide and can hold codes up to 31, more than there
             // are factors. Codes such as 25 and 31 must not index past the table.
             EXPECT_EQ(s.blend[0].srcColor, VK_BLEND_FACTOR_ONE);
             EXPECT_EQ(s.blend[0].dstColor, VK_BLEND_FACTOR_ONE);
         }},
        {"swapped components move the write mask", {{0xA31C, kColor8888 << 2 | 2 << 11}, {0xA08E, 0x1}}, true,
         [](const F& s) { EXPECT_EQ(s.blend[0].writeMask, 8); }},
        {"depth-only draw with D32 and stencil", {{0xA202, 0}, {0xA010, 3}, {0xA011, 1}, {0xA200, 0x6}}, true,
         [](const F& s) {
             EXPECT_EQ(s.colorCount, 0);
             // Depth and stencil share one combined format, and Vulkan wants the two attachment
             // formats equal when both are given.
             EXPECT_EQ(s.depthFormat, F::kD32SfloatS8Uint);
             EXPECT_EQ(s.stencilFormat, F::kD32SfloatS8Uint);
         }},
        {"a clear without pixel program", {{0xA000, 1}, {0x2C08, 0}}, false, nullptr},
        {"depth clip off and alpha to mask", {{0xA204, 1 << 26 | 1 << 19}, {0xA2DC, 1}}, true,
         [](const F& s) {
             EXPECT_TRUE(s.Has(F::DepthClamp));
             // The base case leaves this register at 0 and expects NegativeOneToOne to be set; the
             // bits written here turn it off.
             EXPECT_FALSE(s.Has(F::NegativeOneToOne));
             EXPECT_TRUE(s.Has(F::AlphaToCoverage));
         }},
        // DB_EQAA's PS_ITER_SAMPLES: the pixel program iterates over the samples of 4x targets.
        {"iterating over 2 of 4 samples shades per sample", {{0xA31D, 2 << 12}, {0xA201, 1 << 4}}, true,
         [](const F& s) { EXPECT_TRUE(s.Has(F::SampleShading)); }},
        {"iterating on a single-sample target does not", {{0xA201, 2 << 4}}, true,
         [](const F& s) { EXPECT_FALSE(s.Has(F::SampleShading)); }},
        {"4 samples without iteration do not", {{0xA31D, 2 << 12}, {0xA201, 0x7 | 0x7 << 8}}, true,
         [](const F& s) { EXPECT_FALSE(s.Has(F::SampleShading)); }},
        // Alpha only into an sRGB target, MIN of SRC_ALPHA and DST_ALPHA: the draw a device with
        // interlock may blend in its pixel program.
        {"a scaled minimum of alpha into sRGB where the device has interlock",
         {{0xA31C, kColor8888 << 2 | kSrgbNumber << 8}, {0xA08E, 0x8}, {0xA1E0, Blend(4, 2, 6)}}, true,
         [](const F& s) {
             EXPECT_EQ(s.colorFormats[0], kRgba8Srgb);
             EXPECT_EQ(s.blend[0].enable, 1);
             EXPECT_EQ(s.blend[0].writeMask, 8);
             EXPECT_EQ(s.squareAlphaMask, 1);
         },
         true},
        {"the same draw blended in its pixel program",
         {{0xA31C, kColor8888 << 2 | kSrgbNumber << 8}, {0xA08E, 0x8}, {0xA1E0, Blend(4, 2, 6)}}, true,
         [](const F& s) {
             // The slot still counts, but it has no format, no blending and an empty write mask.
             // The fixed-function output thus leaves the target to the pixel program, which does
             // the blending.
             EXPECT_EQ(s.colorCount, 1);
             EXPECT_EQ(s.colorFormats[0], 0u);
             EXPECT_EQ(s.blend[0].enable, 0);
             EXPECT_EQ(s.blend[0].writeMask, 0);
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gpu::DeriveOptions o;
        // One bit for each sample count the device supports, here 1 and 4. A request for 128 is
        // halved until it meets one of them: 64, 32, 16, 8, 4.
        o.sampleCounts = 1 | 4;
        o.hasPixelShader = true;
        o.sampleShading = true;
        o.fragmentInterlock = c.deviceInterlock;
        o.interlockDraw = c.interlockDraw;
        o.colorFormat = TestColorFormat;
        F s;
        // Both answers are checked, a state or none. On a mismatch the test ends here, before a
        // check could read a state that was not filled in.
        ASSERT_EQ(Gpu::DeriveFixedState(Files(c.regs), o, s), c.described);
        if (c.check != nullptr) {
            c.check(s);
        }
    }
}

TEST(FixedStateRules, AnyRegisterValueGivesAStateOrNone) {
    // Every register word set to patterns of all, none and alternating bits.
    for (u32 pattern : {0xFFFFFFFFu, 0x55555555u, 0xAAAAAAAAu, 0x80000001u}) {
        SCOPED_TRACE(pattern);
        Gpu::RegisterFiles f;
        f.context.fill(pattern);
        f.sh.fill(pattern);
        f.uconfig.fill(pattern);
        // Register 0xC242 gets a valid triangle list. A primitive type taken from the pattern
        // could be refused, and the rest of the state would then go unchecked.
        f.uconfig[0x242] = 4;
        Gpu::DeriveOptions o;
        o.sampleCounts = 1 | 4;
        o.hasPixelShader = true;
        // Accepts every format word, so that the colour targets are not turned down for their
        // format under these patterns.
        o.colorFormat = [](u32) { return kRgba8Unorm; };
        F s;
        // No state is a valid outcome as well. The ranges below bind only a state that was handed
        // out.
        if (Gpu::DeriveFixedState(f, o, s)) {
            EXPECT_LE(s.colorCount, 8);
            EXPECT_TRUE(s.samples == 1 || s.samples == 4);
            for (const Gpu::BlendAttachment& b : s.blend) {
                // 18 is the highest core blend factor, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA, and 4
                // in the next check is VK_BLEND_OP_MAX. A larger value would not be a valid enum
                // for the driver.
                EXPECT_LE(std::max({b.srcColor, b.dstColor, b.srcAlpha, b.dstAlpha}), 18);
                EXPECT_LE(std::max(b.colorOp, b.alphaOp), 4);
            }
        }
    }
}

} // namespace
} // namespace PipelineTest
