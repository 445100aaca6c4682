#pragma once
// A debug log of every draw and dispatch the game writes into its command buffers: the shaders and
// the register state the GPU will see, shadowed from the game's own command stream before anything
// is translated, one 320-byte record each, written by a thread of its own to "draws-<time>.bin".
#include <filesystem>
#include <stop_token>

#include "game/patches/capture_ring.h"
#include "orbis/common/types.h"

namespace Zeph::Probes {

struct DrawLogRecord {
    u64 packet; // the closing record: the number of records lost
    u64 buffer;
    u32 kind;   // 1, 2, 3 packet probes; 4 counter probe; 5 closing record
    u32 thread;
    u32 word64;
    u32 flags;  // bit 0: the shadow could not follow the chain; bit 1: no packet header found
    u64 code[2];    // per stage (0 pixel, 1 vertex): the bound shader's code address
    u64 program[2]; // per stage: the program address the registers hold (kind 3: compute second)
    u32 user[2][16];
    u32 user_written[2];
    u32 binding_mask[2];
    u32 words[8];     // buffer words at 0x48, 0x4c, 0x54, 0x58, 0x5c, 0x60, 0x68, 0x6c
    u32 context[12];  // the kept context registers
    u32 context_written;
    u8 zero[28];
};
static_assert(sizeof(DrawLogRecord) == 320);
using DrawLogRingType = CaptureRing<32768, sizeof(DrawLogRecord)>;
DrawLogRingType& DrawLogRing();

inline constexpr char kDrawLogMagic[8] = {'Z', 'E', 'P', 'H', 'D', 'R', 'W', '1'};

// The draw probes (call the game's routine, then record) and the counter probe around its routine.
u64 DrawProbe1(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);
u64 DrawProbe2(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);
u64 DrawProbe3(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);
u64 FrameMarkProbe(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);

// One draw of the command buffer: the packet of `length` dwords and `opcode` just written.
void RecordDraw(u64 buffer, u32 kind, u32 length, u8 opcode);
// Forgets the calling thread's register shadows (tests).
void ResetDrawShadowsForTest();

// The writer thread's body: "ZEPHDRW1", the records in claim order every 2 ms, and at the stop a
// closing record with the number lost to ring laps.
void DrawLogWriter(std::stop_token stop, const std::filesystem::path& path);

} // namespace Zeph::Probes
