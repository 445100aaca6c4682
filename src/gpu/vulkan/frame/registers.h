#pragma once
// The PM4 state of one walking thread (three register files, the target tags and the draw state)
// and the walk that keeps it: register packets and a few state packets are decoded here, every
// other type-3 packet goes to the walker's packet sink.
#include <array>
#include <span>

#include "gpu/gpu_thread/frame_backend.h"
#include "orbis/common/types.h"

namespace Gpu {

inline constexpr u32 kRegisterFileSize = 1024;
inline constexpr u32 kTagNop = 0xC0001000; // a NOP with one body dword: the tag that follows a target set-up
inline constexpr s32 kFirstPredicationQuery = 32;

struct StreamPosition {
    u64 segment = 0;
    u64 dword = 0;
    bool operator==(const StreamPosition&) const = default;
};
// A position as one number that orders the positions of a frame's stream.
inline u64 StreamOrder(const StreamPosition& p) { return p.segment << 32 | (p.dword & 0xFFFFFFFF); }

struct Registers {
    Registers(); // context file at its defaults

    std::array<u32, kRegisterFileSize> uconfig{}; // register R at R - 0xC000
    std::array<u32, kRegisterFileSize> context{}; // register R at R - 0xA000
    std::array<u32, kRegisterFileSize> sh{};      // register R at R - 0x2C00
    u64 drawCounter = 0;
    u64 vsAddress = 0;
    u64 psAddress = 0;
    std::array<u32, 8> colourTags{}; // width in the low 16 bits, height in the high
    u32 depthTag = 0;
    u32 numInstances = 0;
    u64 indexBase = 0;
    u32 indexSize = 2;
    u64 predicateAddress = 0; // 0: draws are not predicated
    s32 queryCounter = kFirstPredicationQuery;
    s32 pendingQuery = -1;
    s32 activeQuery = -1;
    StreamPosition packetPosition;

    // What every frame starts from; the register files and tags carry over from the last frame.
    void ResetFrameCounters();
};

// The calling thread's register state.
Registers& ThreadRegisters();

// The register state in the layout compile requests carry.
struct RegisterSnapshot {
    static constexpr size_t kBytes = 12360;
    std::array<u8, kBytes> bytes{};
};
void TakeSnapshot(const Registers& r, RegisterSnapshot& out);
// Puts back the draw state of a snapshot (tags, index state, predication and queries); the
// register files keep what they hold.
void RestoreDrawState(const RegisterSnapshot& snapshot, Registers& r);

// Where the walk hands the packets it does not decode. `body` is the packet's first body dword;
// `available` is how many body dwords lie inside the segment (fewer than the count says when the
// packet runs past the segment's end).
class PacketSink {
public:
    virtual ~PacketSink() = default;
    virtual void ExecutePacket(u32 opcode, const u32* body, u64 available, u64 segment, u64 dword) = 0;
};

// Walks [start, end) of the stream: an `end` inside a segment stops there; {segments.size(), 0}
// is the stream's end. `predication` says whether SET_PREDICATION is honoured. Nothing read lies
// outside its segment, whatever the counts say.
void WalkStream(Registers& r, std::span<const Segment> segments, StreamPosition start, StreamPosition end,
                bool predication, PacketSink& sink);

} // namespace Gpu
