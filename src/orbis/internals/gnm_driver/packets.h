#pragma once
// PM4 type-3 packets the graphics-driver functions write into the game's command buffers.
#include "orbis/common/types.h"

namespace Libraries::GnmDriver {

enum : u32 {
    kOpNop = 0x10,
    kOpClearState = 0x12,
    kOpContextControl = 0x28,
    kOpNumInstances = 0x2F,
    kOpAcquireMem = 0x58,
    kOpSetContextReg = 0x69,
    kOpSetShReg = 0x76,
    kOpSetUconfigReg = 0x79,
};

enum : u32 {
    kMarkerPush = 0x68750001,
    kMarkerPop = 0x68750002,
    kMarkerSet = 0x68750003,
};

constexpr u32 Pm4Type3(u32 opcode, u32 body_dwords) { return 0xC0000000u | ((body_dwords - 1) << 16) | (opcode << 8); }

// A NOP covering `dwords` dwords in all, header included.
constexpr u32 NopCovering(u32 dwords) { return Pm4Type3(kOpNop, dwords - 1); }

static_assert(NopCovering(6) == 0xC0041000);
static_assert(NopCovering(12) == 0xC00A1000);

} // namespace Libraries::GnmDriver
