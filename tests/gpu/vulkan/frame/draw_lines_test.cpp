// A captured frame's draw and dispatch lines: each packet kind's count and initiator at their
// places, the registers by name, the programs as addresses and the packet's own address.
#include <bit>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/vulkan/frame/draw_lines.h"

namespace {

TEST(DrawLines, PacketsAndRegistersAtTheirPlaces) {
    Gpu::Registers r;
    r.uconfig[0x242] = 4;                       // VGT_PRIMITIVE_TYPE
    r.context[0x318] = 0x12345;                 // CB_COLOR0_BASE, in 256-byte units
    r.context[0x10F] = std::bit_cast<u32>(640.0f); // PA_CL_VPORT_XSCALE
    r.context[0x1E0] = 0x20010001;              // CB_BLEND0_CONTROL
    r.sh[0x48] = 0x100;                         // SPI_SHADER_PGM_LO_VS
    r.sh[0x49] = 0x2;
    r.sh[0x08] = 0x300;                         // SPI_SHADER_PGM_LO_PS
    const u32 autoDraw[2] = {3, 2};
    const u32 indexed[5] = {100, 0x1000, 0, 36, 0};
    const u32 offset[4] = {100, 6, 12, 0};
    struct Case {
        u32 opcode;
        const u32* body;
        u64 dwords;
        const char* head;
    } cases[] = {
        {0x2D, autoDraw, 2, "op 2d prim 4 n 3 mode 2 cb0 1234500 "},
        {0x27, indexed, 5, "op 27 prim 4 n 36 mode 0 cb0 1234500 "},
        {0x35, offset, 4, "op 35 prim 4 n 12 mode 0 cb0 1234500 "},
        {0x2D, autoDraw, 0, "op 2d prim 4 n 0 mode 0 cb0 1234500 "}, // a cut packet reads nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        const std::string line = Gpu::DrawLine(c.opcode, c.body, c.dwords, r);
        EXPECT_TRUE(line.starts_with(c.head)) << line;
        EXPECT_NE(line.find(" vp 640 0 0 0 0 0 "), std::string::npos) << line;
        EXPECT_NE(line.find(" blend 20010001 bc 0 0 0 0 "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(fmt::format(" vs 20000010000 ps 30000 pm4 {:x}", reinterpret_cast<u64>(c.body))))
            << line;
    }
    r.sh[0x207] = 64; // COMPUTE_NUM_THREAD_X
    r.sh[0x208] = 1;
    r.sh[0x209] = 1;
    r.sh[0x20C] = 0x400; // COMPUTE_PGM_LO
    const u32 groups[3] = {8, 4, 1};
    EXPECT_EQ(Gpu::DispatchLine(groups, 3, r),
              fmt::format("dispatch 8 4 1 threads 64 1 1 cs 40000 pm4 {:x}", reinterpret_cast<u64>(groups)));
}

} // namespace
