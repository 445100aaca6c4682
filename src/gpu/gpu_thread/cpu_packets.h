#pragma once
// The packets of a command stream whose effects the game's threads see: memory writes, copies
// and fills, waits on memory, end-of-pipe labels (with the end-of-pipe interrupt) and indirect
// buffers. The GPU thread executes them after the frame has been handed on.
//
// Every length and address a packet carries is checked before it is used, and every access to
// guest memory goes through the checked routines, since a game thread may unmap what was checked
// before it is touched. A packet running past its buffer ends that buffer only. A stream that
// breaks the other rules (a body too short for its fields, an address outside guest memory or
// gone from it, indirect buffers nested too deep or chained in a circle, too much work) ends the
// walk of its submission with one reason; the GPU thread goes on with the next job.
// The game runs on while a wait blocks, so the polled word is looked up again at every poll and
// the rest of each buffer being walked once the wait is over.
#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "gpu/gpu_thread/guest_access.h"
#include "orbis/common/types.h"

namespace Zeph::GpuThread {

// PM4 type-3 opcodes executed here.
enum Pm4Opcode : u32 {
    kOpWriteData = 0x37,
    kOpWaitRegMem = 0x3C,
    kOpIndirectBuffer = 0x3F,
    kOpEventWriteEop = 0x47,
    kOpEventWriteEos = 0x48,
    kOpReleaseMem = 0x49,
    kOpDmaData = 0x50,
};

// A label held back until the frame's GPU work is done.
struct DeferredLabel {
    u64 address;
    u32 data_sel;
    u64 value;
};

// Indirect buffers nest at most this deep below a submitted buffer.
constexpr u32 kMaxIndirectDepth = 2;
// A chain of indirect buffers has at most this many links.
constexpr std::size_t kMaxChainLinks = 1024;
// A submission executes at most this many packets; a stream beyond it is looping on itself.
constexpr u64 kMaxPacketsPerSubmission = 1u << 22;
// How long a wait on memory waits before it gives up (ms).
constexpr s64 kDefaultWaitBoundMs = 5000;

// The state of one submission's walk.
struct PacketWalk {
    std::vector<DeferredLabel>* queue = nullptr; // null: every label is written at once
    u64 frame_sync = 0;                          // the game's frame-sync object, 0 for none
    const GuestAccess* access = &GuestMemoryAccess();
    u64 packets = 0;
    // Waits that found their condition false and blocked, letting the game run meanwhile.
    u64 waits_blocked = 0;
    // Their time in all, and the last one: its address, compare function, reference and the value
    // it saw last.
    u64 wait_ns = 0;
    struct BlockedWait {
        u64 address = 0;
        u32 function = 0;
        u32 reference = 0;
        u32 value = 0;
    } last_wait;
    // Set at the first fault; the walk stops there.
    std::string fault;
    // Waits that gave up, with what they waited for; the walk goes on after them.
    std::vector<std::string> waits_given_up;
    // Buffers whose last packet ran past their end, with where: each ended there, the walk went
    // on with the next buffer.
    std::vector<std::string> buffers_cut;
    // Sees every type-3 packet before it runs, those of indirect buffers too; null for none.
    void (*observe)(u32 header, const u32* body, u32 count) = nullptr;
    bool Failed() const { return !fault.empty(); }
};

// The address a blocked wait on memory polls, or 0; the wake notification wakes it.
extern std::atomic<u64> WaitedAddress;

// Bound of a wait on memory in ms (0: test once and give up); the process keeps the default.
void SetWaitBoundMs(s64 ms);
s64 WaitBoundMs();

// Executes one type-3 packet whose body has `count` dwords. The body is the caller's copy of the
// packet, never the guest's buffer itself: a packet may write over its own buffer, and the game
// may unmap that buffer at any time. Returns true for a chained indirect buffer: the caller stops
// reading its buffer.
bool ExecuteCpuPacket(u32 header, const u32* body, u32 count, PacketWalk& walk, u32 depth = 0);
// Copies `dwords` dwords of a command buffer out of guest memory; false, instead of a fault, when
// one of them cannot be read (the game unmapped or protected it after it was checked).
bool ReadCommandDwords(const u32* guest, u64 dwords, u32* out);
// Walks one command buffer of `dwords` dwords that the caller has checked, executing its type-3
// packets. Returns true when it ended in a chained indirect buffer.
bool WalkCommandBuffer(const u32* buffer, u64 dwords, PacketWalk& walk, u32 depth = 0);
// Walks every buffer of a submission in order, checking that each lies in readable guest memory.
void WalkSubmission(std::span<const std::pair<const u32*, u32>> buffers, PacketWalk& walk);

// Writes one label (data selector 1: low 32 bits, 2: 64 bits, 3 and 4: the steady clock in ns,
// anything else nothing), raises the end-of-pipe interrupt when int_sel is not 0 and bumps the
// label counter. False, with nothing written, when the label's bytes are not writable guest memory.
bool WriteLabel(u64 address, u32 data_sel, u32 int_sel, u64 value, const GuestAccess& access = GuestMemoryAccess());
// Writes the queued labels in order (no interrupts), bumping the counter once per label.
void ApplyDeferredLabels(std::vector<DeferredLabel>& queue, const GuestAccess& access = GuestMemoryAccess());

} // namespace Zeph::GpuThread
