// The walk over a submission's command buffers into the calling thread's register files.
#include "gpu/vulkan/frame/registers.h"

#include <algorithm>
#include <cstring>

#include "gpu/vulkan/renderer/setup.h"

namespace Gpu {

namespace {

// Steps through the command segments packet by packet, applies register and state packets to a
// `Registers` object and hands the rest to the sink in stream order, so that the sink finds the
// state as the packets before it left it. Each thread has its own object through
// `ThreadRegisters`, and its register files outlive the frame while the counters are reset.
// Snapshots are written field by field in a fixed order that the restore follows, so the two
// functions must change together.
enum Opcode : u32 {
    kClearState = 0x12,
    kSetPredication = 0x20,
    kIndexBase = 0x26,
    kIndexType = 0x2A,
    kNumInstances = 0x2F,
    kIndirectBuffer = 0x3F,
    kSetContextReg = 0x69,
    kSetShReg = 0x76,
    kSetUconfigReg = 0x79,
};

// These are offsets from 0xA000, as a packet's first body dword gives them, not full register
// numbers.
constexpr u32 kColourTargetBase = 0x318; // CB_COLOR0_BASE
constexpr u32 kColourTargetStride = 15;
constexpr u32 kColourTargets = 8;
constexpr u32 kDepthInfo = 0x10; // DB_Z_INFO

// Copies the values of a register packet into `file`; false when nothing was written. Only the
// values inside the segment are read.
bool WriteRegisters(std::array<u32, kRegisterFileSize>& file, const u32* body, u64 available, u32 count) {
    if (available == 0) {
        return false;
    }
    const u32 r = body[0];
    if (r >= kRegisterFileSize) {
        return false;
    }
    // `available` includes the offset dword, hence the minus one. With r = 1020, count = 10 and
    // available = 11, the file's end limits the copy to 4 values.
    const u64 values = std::min<u64>({count, kRegisterFileSize - r, available - 1});
    std::memcpy(file.data() + r, body + 1, values * 4);
    return true;
}

// The target tags a context write carries in the NOP that follows it.
void UpdateTags(Registers& regs, const u32* seg, u64 segCount, u64 at, u32 count) {
    const u32 r = seg[at + 1];
    // Only a write that starts at a target's first register counts: 0x327 is 15 past the base and
    // so is target 1, while 0x328 matches none.
    if (r >= kColourTargetBase && r - kColourTargetBase < kColourTargetStride * kColourTargets &&
        (r - kColourTargetBase) % kColourTargetStride == 0) {
        const u32 n = (r - kColourTargetBase) / kColourTargetStride;
        // The packet takes a header, an offset and `count` values: at = 100 and count = 10 end it
        // at 111, so the NOP is sought at 112 and its tag at 113.
        const u64 after = at + count + 2;
        const bool shaped = count == 10 || count == 12 || count == 13;
        // Without a matching NOP the tag becomes 0, so that an earlier target's size does not
        // linger.
        regs.colourTags[n] = shaped && after + 2 <= segCount && seg[after] == kTagNop ? seg[after + 1] : 0;
    } else if (r == kDepthInfo) {
        // The depth tag is sought at a fixed distance from the header, not directly after the
        // packet; reading dword 22 needs 23 dwords in the segment.
        regs.depthTag = count == 7 && at + 23 <= segCount && seg[at + 21] == kTagNop ? seg[at + 22] : 0;
    }
}

} // namespace

Registers::Registers() { WriteDefaultContextRegisters(context); }

void Registers::ResetFrameCounters() {
    drawCounter = 0;
    queryCounter = kFirstPredicationQuery;
    pendingQuery = -1;
    activeQuery = -1;
    predicateAddress = 0;
}

Registers& ThreadRegisters() {
    static thread_local Registers registers;
    return registers;
}

namespace {
template <typename T>
void Put(u8*& at, const T& value) {
    std::memcpy(at, &value, sizeof(T));
    at += sizeof(T);
}
template <typename T>
void Take(const u8*& at, T& value) {
    std::memcpy(&value, at, sizeof(T));
    at += sizeof(T);
}
} // namespace

void TakeSnapshot(const Registers& r, RegisterSnapshot& out) {
    // The order of the writes is the layout, and the fields fill it exactly: 4,096 + 32 + 6 × 4 +
    // 2 × 8 + 2 × 4,096 = 12,360 bytes.
    u8* at = out.bytes.data();
    Put(at, r.context);
    Put(at, r.colourTags);
    Put(at, r.depthTag);
    Put(at, r.indexSize);
    Put(at, r.numInstances);
    Put(at, r.queryCounter);
    Put(at, r.pendingQuery);
    // This padding word brings `indexBase` to byte 4,152, a multiple of 8.
    Put(at, u32{0});
    Put(at, r.indexBase);
    Put(at, r.predicateAddress);
    Put(at, r.sh);
    Put(at, r.uconfig);
}

void RestoreDrawState(const RegisterSnapshot& snapshot, Registers& r) {
    // Starts past the context file; the reads then stop before `sh` and `uconfig`, which leaves
    // all three files alone.
    const u8* at = snapshot.bytes.data() + sizeof(r.context);
    u32 zero = 0;
    Take(at, r.colourTags);
    Take(at, r.depthTag);
    Take(at, r.indexSize);
    Take(at, r.numInstances);
    Take(at, r.queryCounter);
    Take(at, r.pendingQuery);
    Take(at, zero);
    Take(at, r.indexBase);
    Take(at, r.predicateAddress);
}

void WalkStream(Registers& regs, std::span<const Segment> segments, StreamPosition start, StreamPosition end,
                bool predication, PacketSink& sink) {
    // An end of {segments.size(), 0} is never reached as a segment, so every segment is then
    // walked whole.
    for (u64 s = start.segment; s < segments.size() && s <= end.segment; ++s) {
        const u32* seg = segments[s].dwords;
        // A target's tag may lie past `end`: a block's walk reads it as the whole walk does.
        const u64 segWhole = segments[s].count;
        u64 segCount = segWhole;
        if (s == end.segment) {
            segCount = std::min(segCount, end.dword);
        }
        if (seg == nullptr) {
            continue;
        }
        u64 i = s == start.segment ? start.dword : 0;
        while (i < segCount) {
            const u32 h = seg[i];
            // Anything but a type-3 header is stepped over one dword at a time, without trusting a
            // length in it.
            if (h < 0xC0000000u) {
                ++i;
                continue;
            }
            const u32 opcode = (h >> 8) & 0xFF;
            const u32 count = (h >> 16) & 0x3FFF;
            const u32* body = seg + i + 1;
            // The count field is one less than the body's length. A header in the segment's last
            // dword gives 0, which the cases below must check before reading `body`.
            const u64 available = std::min<u64>(count + 1, segCount - i - 1);
            switch (opcode) {
            case kClearState:
                WriteDefaultContextRegisters(regs.context);
                break;
            case kSetPredication:
                if (available >= 2) {
                    // The address has 40 bits with the low four cleared: body {0x12345678, 0x101}
                    // gives 0x112345670. When predication is not honoured, the packet still clears
                    // the address.
                    regs.predicateAddress = predication && (body[1] & 0x100) != 0
                                                ? (u64{body[1] & 0xFF} << 32) | (body[0] & 0xFFFFFFF0u)
                                                : 0;
                }
                break;
            case kIndexBase:
                if (available >= 2) {
                    regs.indexBase = (u64{body[1] & 0xFFFF} << 32) | body[0];
                }
                break;
            case kIndexType:
                if (available >= 1) {
                    regs.indexSize = (body[0] & 1) != 0 ? 4 : 2;
                }
                break;
            case kNumInstances:
                if (available >= 1) {
                    regs.numInstances = body[0];
                }
                break;
            case kSetContextReg:
                if (WriteRegisters(regs.context, body, available, count)) {
                    UpdateTags(regs, seg, segWhole, i, count);
                }
                break;
            case kSetShReg:
                WriteRegisters(regs.sh, body, available, count);
                break;
            case kSetUconfigReg:
                WriteRegisters(regs.uconfig, body, available, count);
                break;
            default: // INDIRECT_BUFFER included: the sink notes it and marks the frame's list
                sink.ExecutePacket(opcode, body, available, s, i);
                break;
            }
            // The step uses the stated length even when the packet is cut short, so it may pass
            // `segCount` and end the loop; the next segment starts afresh at its first dword.
            i += u64{count} + 2;
        }
    }
}

} // namespace Gpu
