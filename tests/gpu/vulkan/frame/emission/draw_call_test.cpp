// The draw call against a recorded command stream: the user data is pushed as its changed span,
// the index binding is shared within a 4 GiB block and checked against the mirror's end.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/vulkan/frame/draw_call.h"

namespace {

// Replays draws through RecordDrawCall with fake Vulkan entry points and compares the text they
// log, so both the calls and their order are checked. Device and Services supply callbacks that
// append a line to calls_, which each test clears before recording. One BoundDrawState lives
// through the draws of a case and is what lets a later draw leave out pushes and bindings that
// still hold. The last test drives PlanDrawCall and DrawCaptureSlot directly through the same kind
// of fakes.
constexpr u64 kBase = 0x200000000ull;
// Shared at file level because the device lambdas capture nothing; without a clear, one case's
// lines would count against the next.
std::vector<std::string> calls_;

Gpu::DrawCallDevice Device(bool sized) {
    Gpu::DrawCallDevice d;
    d.emit.pushConstants = [](VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, u32 offset, u32 size,
                              const void*) { calls_.push_back(fmt::format("push {} {}", offset, size)); };
    d.emit.bindIndex = [](VkCommandBuffer, VkBuffer, VkDeviceSize offset, VkIndexType type) {
        calls_.push_back(fmt::format("bind {:x} {}", offset, type == VK_INDEX_TYPE_UINT32 ? 32 : 16));
    };
    // Left unset for the unsized device, so the log shows which way of binding was taken: only
    // this callback prints a size.
    if (sized)
        d.emit.bindIndex2 = [](VkCommandBuffer, VkBuffer, VkDeviceSize offset, VkDeviceSize size, VkIndexType) {
            calls_.push_back(fmt::format("bind {:x} size {:x}", offset, size));
        };
    d.emit.draw = [](VkCommandBuffer, u32 count, u32 instances, u32, u32) {
        calls_.push_back(fmt::format("draw {} x{}", count, instances));
    };
    d.emit.drawIndexed = [](VkCommandBuffer, u32 count, u32 instances, u32 first, s32 offset, u32) {
        calls_.push_back(fmt::format("indexed {} x{} from {} base {}", count, instances, first, offset));
    };
    d.mirrorBase = kBase;
    d.mirrorSize = 1ull << 20;
    return d;
}

Gpu::DrawCallServices Services() {
    Gpu::DrawCallServices s;
    s.noteIssue = [](const std::string& m) { calls_.push_back("issue " + m); };
    s.noteRead = [](u64 b, u64 e) { calls_.push_back(fmt::format("read {:x} {:x}", b, e)); };
    return s;
}

// The defaults describe a three-vertex auto draw, so a case names just the fields it is about.
// Body words depend on the opcode: word 0 is the auto count, while an offset draw has its first
// index in word 1 and its count in word 2.
struct Draw {
    u32 opcode = Gpu::kDrawIndexAuto;
    std::array<u32, 4> body{3, 0, 0, 0};
    u32 ps3 = 0;
    u64 indexBase = kBase + 0x2000;
    u32 indexSize = 4;
    u32 instances = 1;
    u64 dwords = 4;
};

// Sixteen vertex dwords come first in the push block, so pixel dword 3 lies at 64 + 3 * 4 = 76.
// The offset draw reads from 0x2000 + 10 * 4 = 0x2028, and with the binding at offset 4 its first
// index is (0x2028 - 4) / 4 = 2057. Starting at index 20 only raises that to 2067, so the binding
// is reused. With 16-bit indices the divisor is 2, and (0x2000 - 4) / 2 = 4094.
TEST(DrawCall, ADrawRecordsOnlyWhatChanged) {
    struct Case {
        const char* name;
        std::vector<Draw> draws;
        std::vector<std::string> want;
    } cases[] = {
        {"only SPI_SHADER_USER_DATA_PS_3 changes",
         {{}, {.ps3 = 7}},
         {"push 0 136", "draw 3 x1", "push 76 4", "draw 3 x1"}},
        {"identical draws push once; no instances is one",
         {{.instances = 0}, {.instances = 0}},
         {"push 0 136", "draw 3 x1", "draw 3 x1"}},
        {"offset draws in one block share their binding",
         {{.opcode = Gpu::kDrawIndexOffset2, .body = {0, 10, 6, 0}},
          {.opcode = Gpu::kDrawIndexOffset2, .body = {0, 20, 6, 0}}},
         {"push 0 136", "read 200002028 200002040", "bind 4 32", "indexed 6 x1 from 2057 base -2", "read 200002050 200002068",
          "indexed 6 x1 from 2067 base -2"}},
        {"another index size binds again",
         {{.opcode = Gpu::kDrawIndexOffset2, .body = {0, 0, 3, 0}},
          {.opcode = Gpu::kDrawIndexOffset2, .body = {0, 0, 3, 0}, .indexSize = 2}},
         {"push 0 136", "read 200002000 20000200c", "bind 4 32", "indexed 3 x1 from 2047 base -2",
          "read 200002000 200002006", "bind 4 16", "indexed 3 x1 from 4094 base -2"}},
        {"indices ending at the window's end are drawn, one byte more is skipped",
         {{.opcode = Gpu::kDrawIndexOffset2, .body = {0, 0, 4, 0}, .indexBase = kBase + (1 << 20) - 16},
          {.opcode = Gpu::kDrawIndexOffset2, .body = {0, 0, 4, 0}, .indexBase = kBase + (1 << 20) - 15}},
         {"push 0 136", "read 2000ffff0 200100000", "bind 4 32", "indexed 4 x1 from 262139 base -2",
          "issue indices beyond the mirror skipped"}},
        {"a body too short for its fields",
         {{.opcode = Gpu::kDrawIndex2, .dwords = 3}, {.opcode = Gpu::kDrawIndexAuto, .dwords = 0}},
         {"issue draw packet too short skipped", "issue draw packet too short skipped"}},
    };
    for (const Case& c : cases) {
        calls_.clear();
        // Fresh for each case, so its first recorded draw has no cached copy and pushes all 136
        // bytes.
        Gpu::BoundDrawState bound;
        for (const Draw& d : c.draws) {
            std::array<u32, 16> vs{}, ps{};
            ps[3] = d.ps3;
            const Gpu::DrawCallInput in{d.opcode, d.body.data(), d.dwords, false, d.instances, u32(-2), d.indexBase, d.indexSize,
                                        vs, ps};
            Gpu::RecordDrawCall(Device(false), Services(), VK_NULL_HANDLE, bound, in);
        }
        EXPECT_EQ(calls_, c.want) << c.name;
    }
}

TEST(DrawCall, IndicesAtABlockMultipleAreNotedWithoutTheSizedBinding) {
    // Exactly one 4 GiB block past the base. The usual binding point, 4 bytes into the block,
    // would already be past the first index, so the address itself is bound and the draw starts at
    // index 0.
    const u64 at = kBase + (4ull << 30);
    const std::array<u32, 4> body{0, u32(at), u32(at >> 32), 6};
    const std::array<u32, 16> ud{};
    for (const bool sized : {false, true}) {
        calls_.clear();
        Gpu::BoundDrawState bound;
        Gpu::DrawCallDevice dev = Device(sized);
        dev.mirrorSize = 8ull << 30;
        const Gpu::DrawCallInput in{Gpu::kDrawIndex2, body.data(), 4, false, 1, 0, 0, 2, ud, ud};
        EXPECT_EQ(Gpu::RecordDrawCall(dev, Services(), VK_NULL_HANDLE, bound, in), nullptr);
        const std::vector<std::string> unsized{"push 0 136",
                                               std::string("issue ") + Gpu::kIndicesAcrossBlock,
                                               "read 300000000 30000000c", "bind 100000000 16",
                                               "indexed 6 x1 from 0 base 0"};
        // From here 4 GiB of the mirror remain, one more than 32 bits can hold, so the size is
        // capped at 0xFFFFFFFC.
        const std::vector<std::string> withSize{"push 0 136", "read 300000000 30000000c",
                                                "bind 100000000 size fffffffc", "indexed 6 x1 from 0 base 0"};
        EXPECT_EQ(calls_, sized ? withSize : unsized);
    }
}

// A capture slot draws one instance from index 0, although the plan carries 3 instances and a
// first index of 40; the count of 9 and the vertex offset of -7 are kept. Slot 2 pushes the
// address 0x1000 + 0x18.
TEST(DrawCall, CaptureSlotsPushTheirAddressAndDrawOnce) {
    calls_.clear();
    Gpu::DrawCallDevice dev = Device(false);
    dev.emit.pushConstants = [](VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, u32 offset, u32 size,
                                const void* data) {
        u64 address;
        std::memcpy(&address, data, 8);
        calls_.push_back(fmt::format("push {} {} {:x}", offset, size, address));
    };
    const std::array<u32, 4> body{0, 0, 9, 0};
    const Gpu::DrawCall d = Gpu::PlanDrawCall(Gpu::kDrawIndexOffset2, body.data(), false, 3, 40, u32(-7));
    Gpu::DrawCaptureSlot(dev.emit, VK_NULL_HANDLE, VK_NULL_HANDLE, 0x1000, 2, d, 0);
    EXPECT_EQ(calls_, (std::vector<std::string>{"push 0 8 1018", "indexed 9 x1 from 0 base -7"}));
}

} // namespace
