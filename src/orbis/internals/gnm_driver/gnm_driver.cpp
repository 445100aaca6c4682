/*
 * Writes PM4 packets into command buffers the game supplies, hands filled buffers to the GPU
 * thread and connects GPU interrupts to event queues. The packet functions check pointers and
 * sizes before the first write, so a refused call leaves the buffer untouched. The default-state
 * and shader functions write through PacketWriter and close with a NOP, which gives each block a
 * fixed length whatever it contains. Submission works on copies of the game's arrays, and
 * AddEqEvent adds the event to the queue before it registers the handler that triggers it. The neo
 * flag decides which default registers are written.
 */
#include "orbis/internals/gnm_driver/gnm_driver.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "gpu/gpu_thread/submit.h"
#include "host/virtual_memory.h"
#include "orbis/common/error_codes.h"
#include "orbis/common/startup_timeline.h"
#include "orbis/internals/gnm_driver/packets.h"
#include "orbis/core/platform/interrupts.h"
#include "orbis/internals/kernel/equeue/equeue.h"

namespace Libraries::GnmDriver {

namespace {

constexpr s32 kGnmFailed = -1;
constexpr s32 kSubmitInvalidArgument = static_cast<s32>(0x80D11000);
// Submissions of up to this many buffers use arrays on the stack and need no allocation.
constexpr u32 kInlineBuffers = 64;
// A frame hands over a few dozen command buffers; a count beyond this is a corrupted argument,
// refused before anything is allocated or read for it.
constexpr u32 kMaxSubmitBuffers = 4096;

std::atomic<bool> g_neo_mode{false};

// Appends packets at a cursor in the game's command buffer.
class PacketWriter {
public:
    explicit PacketWriter(u32* cmd) : start_(cmd), at_(cmd) {}
    // No bounds check here: callers compare the buffer size with the whole block before they
    // create the writer.
    void Raw(u32 dword) { *at_++ = dword; }
    void Packet(u32 opcode, std::initializer_list<u32> body) {
        // The header stores the body size minus one, so the body needs at least one dword; an
        // empty one would wrap the field.
        Raw(Pm4Type3(opcode, static_cast<u32>(body.size())));
        for (u32 d : body) {
            Raw(d);
        }
    }
    void Registers(u32 opcode, u32 offset, std::initializer_list<u32> values) {
        // The offset is part of the body, hence the extra one: two values make a packet of four
        // dwords, header and offset included.
        Raw(Pm4Type3(opcode, static_cast<u32>(values.size()) + 1));
        Raw(offset);
        for (u32 v : values) {
            Raw(v);
        }
    }
    void Sh(u32 offset, std::initializer_list<u32> values) { Registers(kOpSetShReg, offset, values); }
    void Context(u32 offset, std::initializer_list<u32> values) { Registers(kOpSetContextReg, offset, values); }
    // A NOP from here to dword `total` of the block, its header and first body dword written; the
    // rest of it keeps whatever the buffer held.
    void FillTo(u32 total) {
        // At least two dwords must be left, for the header and the zero after it. In
        // sceGnmSetCsShader 13 of 25 are written, so the NOP covers 12 and its header is
        // 0xC00A1000.
        const u32 rest = total - Written();
        Raw(NopCovering(rest));
        Raw(0);
    }
    u32 Written() const { return static_cast<u32>(at_ - start_); }

private:
    u32* start_;
    u32* at_;
};

// One entry becomes one packet that sets `count` registers from `offset` on. Entries marked
// neo_only are left out unless the neo flag is set, and the kOpNumInstances entry does not use its
// offset.
struct StateRegister {
    u32 opcode;
    u32 offset;
    u32 values[3];
    u32 count;
    bool neo_only;
};

// The default hardware state after the context set-up, in order.
constexpr StateRegister kDefaultState[] = {
    {kOpSetShReg, 0x216, {0xFFFFFFFF}, 1, false},
    {kOpSetShReg, 0x217, {0xFFFFFFFF}, 1, false},
    {kOpSetShReg, 0x219, {0xFFFFFFFF}, 1, true},
    {kOpSetShReg, 0x21A, {0xFFFFFFFF}, 1, true},
    {kOpSetShReg, 0x215, {0x00000000}, 1, false},
    {kOpSetContextReg, 0x2F9, {0x0000002D}, 1, false},
    {kOpSetContextReg, 0x282, {0x00000008}, 1, false},
    {kOpSetContextReg, 0x280, {0x00080008}, 1, false},
    {kOpSetContextReg, 0x281, {0xFFFF0000}, 1, false},
    {kOpSetContextReg, 0x204, {0x00000000}, 1, false},
    {kOpSetContextReg, 0x206, {0x0000043F}, 1, false},
    {kOpSetContextReg, 0x083, {0x0000FFFF}, 1, false},
    {kOpSetContextReg, 0x317, {0x00000010}, 1, false},
    {kOpSetContextReg, 0x2FA, {0x3F800000}, 1, false},
    {kOpSetContextReg, 0x2FC, {0x3F800000}, 1, false},
    {kOpSetContextReg, 0x2FB, {0x3F800000}, 1, false},
    {kOpSetContextReg, 0x2FD, {0x3F800000}, 1, false},
    {kOpSetContextReg, 0x202, {0x00CC0010}, 1, false},
    {kOpSetContextReg, 0x30E, {0xFFFFFFFF}, 1, false},
    {kOpSetContextReg, 0x30F, {0xFFFFFFFF}, 1, false},
    {kOpNumInstances, 0, {0x00000001}, 1, false},
    {kOpSetShReg, 0x007, {0x001701FF}, 1, false},
    {kOpSetShReg, 0x046, {0x001701FD}, 1, false},
    {kOpSetShReg, 0x087, {0x001701FF}, 1, false},
    {kOpSetShReg, 0x0C7, {0x001701FD}, 1, false},
    {kOpSetShReg, 0x107, {0x00000017}, 1, false},
    {kOpSetShReg, 0x147, {0x001701FD}, 1, false},
    {kOpSetShReg, 0x047, {0x0000001C}, 1, false},
    {kOpSetContextReg, 0x1B1, {0x00000002}, 1, false},
    {kOpSetContextReg, 0x101, {0x00000000}, 1, false},
    {kOpSetContextReg, 0x100, {0xFFFFFFFF}, 1, false},
    {kOpSetContextReg, 0x103, {0x00000000}, 1, false},
    {kOpSetContextReg, 0x284, {0x00000000}, 1, false},
    {kOpSetContextReg, 0x290, {0x00000000}, 1, false},
    {kOpSetContextReg, 0x2AE, {0x00000000}, 1, false},
    {kOpSetContextReg, 0x292, {0x00000000}, 1, false},
    {kOpSetContextReg, 0x293, {0x06020000}, 1, false},
    {kOpSetContextReg, 0x2F8, {0x00000000}, 1, false},
    {kOpSetContextReg, 0x2DE, {0x000001E9}, 1, false},
    {kOpSetContextReg, 0x0EB, {0xFF00FF00, 0x0000FF00}, 2, true},
    {kOpSetContextReg, 0x295, {0x00000100, 0x00000100, 0x00000004}, 3, false},
    {kOpSetUconfigReg, 0x200, {0xE0000000}, 1, false},
    {kOpSetUconfigReg, 0x40000258, {0x006D007F}, 1, true},
};

// The packets take 130 dwords, or 143 with the neo entries, and the closing NOP covers the other
// 126 or 113. Entries added to the table must leave room for that NOP.
constexpr u32 kDefaultStateDwords = 256;

s32 sceGnmAddEqEvent(s64 eq, u64 id, void* udata) { return AddEqEvent(eq, id, udata); }

// Returns the number of dwords written, so 0 means refused, unlike the marker and shader
// functions, where 0 is success.
s32 sceGnmDrawInitDefaultHardwareState200(u32* cmd, u32 numDwords) {
    if (cmd == nullptr || numDwords < kDefaultStateDwords) {
        return 0;
    }
    const bool neo = g_neo_mode.load(std::memory_order_relaxed);
    PacketWriter w{cmd};
    w.Packet(kOpContextControl, {0x80000000, 0x80000000});
    // Has to come before the register writes, as clearing the state after them would discard
    // context values just set.
    w.Packet(kOpClearState, {0});
    w.Packet(kOpAcquireMem, {0x2EC47FC0, 0xFFFFFFFF, 0, 0, 0, 0x0000000A});
    for (const StateRegister& r : kDefaultState) {
        if (r.neo_only && !neo) {
            continue;
        }
        // This packet carries its value alone, with no offset dword.
        if (r.opcode == kOpNumInstances) {
            w.Packet(kOpNumInstances, {r.values[0]});
            continue;
        }
        w.Raw(Pm4Type3(r.opcode, r.count + 1));
        w.Raw(r.offset);
        for (u32 i = 0; i < r.count; ++i) {
            w.Raw(r.values[i]);
        }
    }
    w.FillTo(kDefaultStateDwords);
    return static_cast<s32>(kDefaultStateDwords);
}

// The marker is exactly six dwords: header, kind and four zeros.
s32 sceGnmInsertPopMarker(u32* cmd, u32 numDwords) {
    if (cmd == nullptr || numDwords != 6) {
        return kGnmFailed;
    }
    cmd[0] = NopCovering(6);
    cmd[1] = kMarkerPop;
    std::memset(cmd + 2, 0, 4 * sizeof(u32));
    return 0;
}

s32 InsertTextMarker(u32* cmd, u32 numDwords, const char* text, u32 kind) {
    if (cmd == nullptr || text == nullptr || numDwords < 6) {
        return kGnmFailed;
    }
    // A text that fits the packet is shorter than the packet's bytes, so the search never reads
    // further than that.
    const std::size_t len = strnlen(text, static_cast<std::size_t>(numDwords) * 4);
    // The size must match the text exactly. A text of 8 to 11 bytes has q = 2 and needs 2 + 4 + 4
    // = 10 dwords; an empty one needs 6. If no terminator is found within the packet's size, q
    // equals numDwords and the check fails.
    const u64 q = len / 4;
    if (q + ((q + 3) & ~u64{1}) + 4 != numDwords) {
        return kGnmFailed;
    }
    // The same value as NopCovering(numDwords).
    cmd[0] = 0xC0001000u | ((numDwords - 2) << 16);
    cmd[1] = kind;
    // Zeroed before the copy, which leaves out the terminator. The size formula leaves more room
    // than the text needs, so zeros follow it.
    std::memset(cmd + 2, 0, static_cast<std::size_t>(numDwords - 2) * sizeof(u32));
    std::memcpy(cmd + 2, text, len);
    return 0;
}

s32 sceGnmInsertPushMarker(u32* cmd, u32 numDwords, const char* text) {
    return InsertTextMarker(cmd, numDwords, text, kMarkerPush);
}

s32 sceGnmInsertSetMarker(u32* cmd, u32 numDwords, const char* text) {
    return InsertTextMarker(cmd, numDwords, text, kMarkerSet);
}

s32 sceGnmIsUserPaEnabled() { return 0; }

s32 sceGnmSetCsShader(u32* cmd, u32 numDwords, const u32* regs) {
    // regs[1] must be 0 because the packet writes a constant 0 into the second register of that
    // pair.
    if (cmd == nullptr || regs == nullptr || numDwords < 25 || regs[1] != 0) {
        return kGnmFailed;
    }
    PacketWriter w{cmd};
    w.Sh(0x20C, {regs[0], 0});
    w.Sh(0x212, {regs[2], regs[3]});
    w.Sh(0x207, {regs[4], regs[5], regs[6]});
    w.FillTo(25);
    return 0;
}

s32 sceGnmSetPsShader(u32* cmd, u32 numDwords, const u32* regs) {
    if (cmd == nullptr || numDwords < 40 || (regs != nullptr && regs[1] != 0)) {
        return kGnmFailed;
    }
    PacketWriter w{cmd};
    // Null registers are accepted only for this stage and write zeros instead. Both paths fill 40
    // dwords: 7 and a NOP of 33 here, 28 and a NOP of 12 below.
    if (regs == nullptr) {
        w.Sh(0x008, {0, 0});
        w.Context(0x203, {0});
        w.FillTo(40);
        return 0;
    }
    w.Sh(0x008, {regs[0], 0});
    w.Sh(0x00A, {regs[2], regs[3]});
    w.Context(0x1C4, {regs[4], regs[5]});
    w.Context(0x1B3, {regs[6], regs[7]});
    w.Context(0x1B6, {regs[8]});
    w.Context(0x1B8, {regs[9]});
    w.Context(0x203, {regs[10]});
    w.Context(0x08F, {regs[11]});
    w.FillTo(40);
    return 0;
}

s32 sceGnmSetVsShader(u32* cmd, u32 numDwords, const u32* regs, u32 shaderModifier) {
    constexpr u32 kModifierBits = 0x030003C0;
    if (cmd == nullptr || regs == nullptr || numDwords < 29 || (shaderModifier & ~kModifierBits) != 0 ||
        regs[1] != 0) {
        return kGnmFailed;
    }
    // A non-zero modifier replaces all the masked bits, including those it has clear: 0xC1 with
    // modifier 0x100 becomes 0x101. Zero keeps the register as given.
    const u32 rsrc1 = shaderModifier != 0 ? (regs[2] & ~kModifierBits) | shaderModifier : regs[2];
    // The five packets take 17 dwords, which leaves 12 of the 29 for the NOP.
    PacketWriter w{cmd};
    w.Sh(0x048, {regs[0], 0});
    w.Sh(0x04A, {rsrc1, regs[3]});
    w.Context(0x207, {regs[6]});
    w.Context(0x1B1, {regs[4]});
    w.Context(0x1C3, {regs[5]});
    w.FillTo(29);
    return 0;
}

s32 sceGnmSubmitCommandBuffers(u32 count, const u32* const* dcbGpuAddrs, const u32* dcbSizesInBytes,
                               const u32* const* /*ccbGpuAddrs*/, const u32* /*ccbSizesInBytes*/) {
    if (dcbGpuAddrs == nullptr || dcbSizesInBytes == nullptr || count > kMaxSubmitBuffers) {
        return kSubmitInvalidArgument;
    }
    // A static is initialised once, even with concurrent callers, so only the first submission
    // with acceptable arguments leaves the mark.
    static const bool marked = (Common::StartupTimeline::Mark("game submitted its first command buffers"), true);
    (void)marked;
    // Constant-engine buffers are never looked at. The game's arrays are copied through the
    // kernel, so arrays shorter than `count` are refused instead of faulting here.
    const u32* inline_addrs[kInlineBuffers];
    u32 inline_counts[kInlineBuffers];
    std::unique_ptr<const u32*[]> heap_addrs;
    std::unique_ptr<u32[]> heap_counts;
    const u32** addrs = inline_addrs;
    u32* counts = inline_counts;
    if (count > kInlineBuffers) {
        heap_addrs = std::make_unique<const u32*[]>(count);
        heap_counts = std::make_unique<u32[]>(count);
        addrs = heap_addrs.get();
        counts = heap_counts.get();
    }
    if (!Host::CopyReadable(dcbGpuAddrs, addrs, std::size_t{count} * sizeof(addrs[0])) ||
        !Host::CopyReadable(dcbSizesInBytes, counts, std::size_t{count} * sizeof(counts[0]))) {
        return kSubmitInvalidArgument;
    }
    for (u32 i = 0; i < count; ++i) {
        // The sizes come in bytes and go on in dwords, rounded down: 4098 becomes 1024.
        counts[i] >>= 2;
    }
    // The spans point at arrays local to this call, so they are valid only until it returns.
    Zeph::GpuThread::Submit({addrs, count}, {counts, count});
    return 0;
}

s32 sceGnmSubmitDone() { return 0; }

} // namespace

s32 AddEqEvent(s64 eq, u64 id, void* udata) {
    using namespace Libraries::Kernel;
    const std::shared_ptr<EventQueue> queue = EventQueueRegistry::Find(static_cast<s32>(eq));
    if (!queue) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // Has to be asked before AddEvent, which updates an existing event instead of adding a second
    // one. The undo below needs to know which of the two happened.
    const bool existed = queue->HasEvent(id, kFilterGraphicsCore);
    KernelEvent ev;
    // AddEvent clears the data when it stores a new event; the handler supplies the id again with
    // each trigger.
    ev.event = {id, kFilterGraphicsCore, kEvAdd, 0, static_cast<s64>(id), reinterpret_cast<u64>(udata)};
    queue->AddEvent(ev);

    // Owners are keyed by the queue's serial, not its address: a later queue at the address of a
    // deleted one is another owner.
    const Platform::InterruptId line = static_cast<u32>(id);
    // The handler holds the queue weakly, so a registration does not keep a deleted queue alive,
    // and an interrupt after that does nothing.
    std::weak_ptr<EventQueue> weak = queue;
    const bool registered = Platform::InterruptController::Instance().Register(
        line, queue->Serial(), [weak, id](Platform::InterruptId n) {
            // Lines 7 to 63 are accepted but never delivered.
            if (n >= 7 && n != Platform::kInterruptGfxEop) {
                return;
            }
            if (const auto q = weak.lock()) {
                q->TriggerEvent(id, kFilterGraphicsCore, id);
            }
        });
    if (!registered) {
        // The event would never fire; one an earlier registration added stays.
        if (!existed) {
            queue->RemoveEvent(id, kFilterGraphicsCore);
        }
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    return ORBIS_OK;
}

// Applies to default-state blocks written from now on; those already in a command buffer stay as
// they are.
void SetNeoMode(bool neo) { g_neo_mode.store(neo, std::memory_order_relaxed); }

} // namespace Libraries::GnmDriver

// The calls are this file's own, so their body list is generated into it.
#include "gnm_driver.hle-table.inc"
