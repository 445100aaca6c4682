#include "gpu/gpu_thread/cpu_packets.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "gpu/gpu_thread/job_queue.h"
#include "gpu/gpu_thread/label_counter.h"
#include "host/clock.h"
#include "host/futex.h"
#include "host/virtual_memory.h"
#include "orbis/common/log.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/core/platform/interrupts.h"

namespace Zeph::GpuThread {

std::atomic<u64> WaitedAddress{0};

namespace {

std::atomic<s64> g_wait_bound_ms{kDefaultWaitBoundMs};

constexpr u32 kType2 = 2;
constexpr u32 kType3 = 3;

struct MinimumBody {
    u32 opcode;
    u32 dwords;
    const char* name;
};
// The fields each executed packet reads; a shorter body is malformed. A WRITE_DATA needs only
// its control: without data it writes nothing but still counts as a write.
constexpr MinimumBody kMinimumBodies[] = {
    {kOpWriteData, 1, "WRITE_DATA"},       {kOpWaitRegMem, 5, "WAIT_REG_MEM"},
    {kOpIndirectBuffer, 3, "INDIRECT_BUFFER"}, {kOpEventWriteEop, 5, "EVENT_WRITE_EOP"},
    {kOpEventWriteEos, 4, "EVENT_WRITE_EOS"}, {kOpReleaseMem, 6, "RELEASE_MEM"},
    {kOpDmaData, 6, "DMA_DATA"},
};

const MinimumBody* FindOpcode(u32 opcode) {
    for (const MinimumBody& m : kMinimumBodies) {
        if (m.opcode == opcode) {
            return &m;
        }
    }
    return nullptr;
}

u64 Join(u32 lo, u32 hi) { return static_cast<u64>(lo) | (static_cast<u64>(hi) << 32); }

// A range the walk found writable (readable) may be unmapped or protected by a game thread before
// it is touched, so every access goes through the checked routines, which fail instead of faulting.
bool CheckedAccessReady() {
    static const bool ready = Core::InstallGuestAccess();
    return ready;
}
bool ToGuest(u64 address, const void* src, u64 bytes) {
    return CheckedAccessReady() && Core::CopyToGuest(reinterpret_cast<void*>(address), src, bytes);
}
bool FromGuest(void* dst, u64 address, u64 bytes) {
    return CheckedAccessReady() && Core::CopyFromGuest(dst, reinterpret_cast<const void*>(address), bytes);
}

constexpr const char* kWentAway = "the game unmapped or protected it meanwhile";

void BumpLabelCounter() {
    LabelCounter.fetch_add(1, std::memory_order_acq_rel);
    Host::WakeByAddressAll(&LabelCounter);
}

// Bytes a label stores for its data selector.
u64 LabelBytes(u32 data_sel) {
    switch (data_sel) {
    case 1:
        return 4;
    case 2:
    case 3:
    case 4:
        return 8;
    default:
        return 0;
    }
}

bool StoreLabel(u64 address, u32 data_sel, u64 value, const GuestAccess& access) {
    const u64 bytes = LabelBytes(data_sel);
    if (bytes == 0) {
        return true;
    }
    if (!access.writable(address, bytes)) {
        return false;
    }
    if (data_sel == 3 || data_sel == 4) {
        value = static_cast<u64>(Host::SteadyNanos());
    }
    return ToGuest(address, &value, bytes);
}

bool Compare(u32 function, u32 value, u32 reference) {
    switch (function) {
    case 1:
        return value < reference;
    case 2:
        return value <= reference;
    case 3:
        return value == reference;
    case 4:
        return value != reference;
    case 5:
        return value >= reference;
    case 6:
        return value > reference;
    default:
        return true; // 0 always, 7 never waits either
    }
}

// Reads the dword a wait polls. The game may unmap it at any time while the GPU thread waits, so
// it is looked up again at every read and copied through the kernel, which reports a page gone
// meanwhile instead of faulting; false when it is no longer readable guest memory.
bool ReadPolledWord(u64 address, const GuestAccess& access, u32& out) {
    return access.readable(address, 4) && Host::CopyReadable(reinterpret_cast<const void*>(address), &out, 4);
}

void Fault(PacketWalk& walk, std::string text) {
    if (walk.fault.empty()) {
        walk.fault = std::move(text);
    }
}

void WaitRegMem(const u32* body, PacketWalk& walk) {
    const u32 control = body[0];
    if ((control & 0x10) == 0) {
        return; // a register wait: nothing the processor sees
    }
    const u32 function = control & 7;
    const u64 address = (body[1] & ~3u) | (static_cast<u64>(body[2]) << 32);
    const u32 reference = body[3];
    const u32 mask = body[4];
    if (walk.queue != nullptr && !walk.queue->empty()) {
        // Never wait for a value held in our own queue.
        auto& q = *walk.queue;
        auto keep = q.begin();
        for (auto it = q.begin(); it != q.end(); ++it) {
            const u64 bytes = it->data_sel == 1 ? 4 : 8;
            if (it->address < address + 4 && address < it->address + bytes) {
                StoreLabel(it->address, it->data_sel, it->value, *walk.access);
                BumpLabelCounter();
            } else {
                *keep++ = *it;
            }
        }
        q.erase(keep, q.end());
    }
    if (function == 0 || function == 7) {
        return;
    }
    u32 value = 0;
    if (!ReadPolledWord(address, *walk.access, value)) {
        Fault(walk, fmt::format("WAIT_REG_MEM on {:#x} outside readable guest memory", address));
        return;
    }
    if (Compare(function, value & mask, reference)) {
        return;
    }
    // The game runs on while we wait: what the walk checked before may be gone afterwards.
    ++walk.waits_blocked;
    const s64 bound_ns = std::max<s64>(WaitBoundMs(), 0) * 1'000'000;
    const s64 deadline = Host::SteadyNanos() + bound_ns;
    WaitedAddress.store(address, std::memory_order_release);
    GpuJobQueue& queue = JobQueue();
    // No renderer: nothing retires behind this wait, so the poll interval is the long one.
    constexpr s64 kPollNs = 2'000'000;
    bool unmapped = false;
    for (;;) {
        queue.ClearWake();
        if (!ReadPolledWord(address, *walk.access, value)) {
            unmapped = true;
            break;
        }
        if (Compare(function, value & mask, reference)) {
            break;
        }
        const s64 now = Host::SteadyNanos();
        if (now >= deadline) {
            break;
        }
        if (queue.TakeWake()) {
            continue;
        }
        Host::WaitOnUnownedAddress(reinterpret_cast<const void*>(address), value, std::min(kPollNs, deadline - now));
    }
    WaitedAddress.store(0, std::memory_order_release);
    walk.wait_ns += static_cast<u64>(Host::SteadyNanos() - (deadline - bound_ns));
    walk.last_wait = {address, function, reference, value};
    if (unmapped) {
        Fault(walk, fmt::format("WAIT_REG_MEM on {:#x}: the word left readable guest memory while it was polled",
                                address));
        return;
    }
    if (!Compare(function, value & mask, reference)) {
        std::string text = fmt::format("WAIT_REG_MEM on {:#x} (function {}, reference {:#x}, mask {:#x}) gave up "
                                       "after {} ms; last value {:#x}",
                                       address, function, reference, mask, WaitBoundMs(), value);
        LOG_ERROR(Render, "GPU thread: {}", text);
        walk.waits_given_up.push_back(std::move(text));
    }
}

void EndOfPipe(u64 address, u32 data_sel, u32 int_sel, u64 value, const char* name, PacketWalk& walk) {
    const bool now = walk.queue == nullptr || int_sel != 0 || data_sel == 3 || data_sel == 4 ||
                     (walk.frame_sync != 0 && (address == walk.frame_sync || address == walk.frame_sync + 0xD0));
    const u64 bytes = LabelBytes(data_sel);
    if (bytes != 0 && !walk.access->writable(address, bytes)) {
        Fault(walk, fmt::format("{} label at {:#x} outside writable guest memory", name, address));
        return;
    }
    if (now) {
        if (!WriteLabel(address, data_sel, int_sel, value, *walk.access)) {
            Fault(walk, fmt::format("{} label at {:#x} could not be written: {}", name, address, kWentAway));
        }
    } else {
        walk.queue->push_back({address, data_sel, value});
    }
}

void DmaData(const u32* body, PacketWalk& walk) {
    const u32 control = body[0];
    const u32 dst_sel = (control >> 20) & 3;
    const u32 src_sel = (control >> 29) & 3;
    const u32 command = body[5];
    const u64 bytes = command & 0x1FFFFF;
    const bool sas = (command >> 26) & 1;
    const bool das = (command >> 27) & 1;
    if ((dst_sel != 0 && dst_sel != 3) || sas || das || src_sel == 1) {
        return;
    }
    const u64 dst = Join(body[3], body[4]);
    if (src_sel == 2) {
        const u64 words = bytes / 4;
        if (words == 0) {
            return;
        }
        if (!walk.access->writable(dst, words * 4)) {
            Fault(walk, fmt::format("DMA_DATA fill of {:#x}+{:#x} outside writable guest memory", dst, words * 4));
            return;
        }
        constexpr u64 kChunkWords = 1024;
        u32 chunk[kChunkWords];
        std::fill(std::begin(chunk), std::end(chunk), body[1]);
        for (u64 done = 0; done < words;) {
            const u64 n = std::min(kChunkWords, words - done);
            if (!ToGuest(dst + done * 4, chunk, n * 4)) {
                Fault(walk, fmt::format("DMA_DATA fill of {:#x}+{:#x} faulted: {}", dst, words * 4, kWentAway));
                return;
            }
            done += n;
        }
        return;
    }
    if (bytes == 0) {
        return;
    }
    const u64 src = Join(body[1], body[2]);
    if (!walk.access->readable(src, bytes)) {
        Fault(walk, fmt::format("DMA_DATA source {:#x}+{:#x} outside readable guest memory", src, bytes));
        return;
    }
    if (!walk.access->writable(dst, bytes)) {
        Fault(walk, fmt::format("DMA_DATA destination {:#x}+{:#x} outside writable guest memory", dst, bytes));
        return;
    }
    // Through a bounce buffer: source and destination may overlap, and either may go away
    // between the check and the copy. A byte count has 21 bits, so it stays small.
    thread_local std::vector<u8> bounce;
    bounce.resize(bytes);
    if (!FromGuest(bounce.data(), src, bytes)) {
        Fault(walk, fmt::format("DMA_DATA source {:#x}+{:#x} faulted: {}", src, bytes, kWentAway));
        return;
    }
    if (!ToGuest(dst, bounce.data(), bytes)) {
        Fault(walk, fmt::format("DMA_DATA destination {:#x}+{:#x} faulted: {}", dst, bytes, kWentAway));
    }
}

struct IndirectTarget {
    const u32* buffer;
    u64 dwords;
    bool chain;
};

// Decodes and checks an INDIRECT_BUFFER body; false (with the fault set) when the target may not
// be read.
bool IndirectBuffer(const u32* body, PacketWalk& walk, IndirectTarget& out) {
    // The base's two low bits are not part of it: buffers are dword aligned.
    const u64 address = (body[0] & ~3u) | (static_cast<u64>(body[1] & 0xFFFF) << 32);
    out.dwords = body[2] & 0xFFFFF;
    out.chain = (body[2] >> 20) & 1;
    out.buffer = reinterpret_cast<const u32*>(address);
    if (out.dwords != 0 && !walk.access->readable(address, out.dwords * 4)) {
        Fault(walk, fmt::format("INDIRECT_BUFFER {:#x} of {} dwords outside readable guest memory", address,
                                out.dwords));
        return false;
    }
    return true;
}

} // namespace

void SetWaitBoundMs(s64 ms) { g_wait_bound_ms.store(ms, std::memory_order_relaxed); }
s64 WaitBoundMs() { return g_wait_bound_ms.load(std::memory_order_relaxed); }

bool WriteLabel(u64 address, u32 data_sel, u32 int_sel, u64 value, const GuestAccess& access) {
    const bool stored = StoreLabel(address, data_sel, value, access);
    // Everything the label does is visible before the game's event queue hears of it.
    BumpLabelCounter();
    if (stored && int_sel != 0) {
        Platform::InterruptController::Instance().Raise(Platform::kInterruptGfxEop);
    }
    return stored;
}

void ApplyDeferredLabels(std::vector<DeferredLabel>& queue, const GuestAccess& access) {
    for (const DeferredLabel& label : queue) {
        if (!StoreLabel(label.address, label.data_sel, label.value, access)) {
            // Checked when queued; the game unmapped it since.
            LOG_WARNING(Render, "GPU thread: deferred label at {:#x} no longer writable; dropped", label.address);
        }
        BumpLabelCounter();
    }
    queue.clear();
}

bool ExecuteCpuPacket(u32 header, const u32* body, u32 count, PacketWalk& walk, u32 depth) {
    if (walk.observe != nullptr) {
        walk.observe(header, body, count);
    }
    const u32 opcode = (header >> 8) & 0xFF;
    const MinimumBody* known = FindOpcode(opcode);
    if (known == nullptr) {
        return false;
    }
    if (count < known->dwords) {
        Fault(walk, fmt::format("{} with {} body dwords, needs {}", known->name, count, known->dwords));
        return false;
    }
    switch (opcode) {
    case kOpWriteData: {
        const u32 control = body[0];
        const u32 dst_sel = (control >> 8) & 0xF;
        if ((dst_sel != 2 && dst_sel != 5) || ((control >> 16) & 1) != 0) {
            return false;
        }
        if (count > 3) {
            const u64 dst = Join(body[1], body[2]);
            const u64 bytes = static_cast<u64>(count - 3) * 4;
            if (!walk.access->writable(dst, bytes)) {
                Fault(walk, fmt::format("WRITE_DATA to {:#x}+{:#x} outside writable guest memory", dst, bytes));
                return false;
            }
            // The body is the walk's own copy, so a destination inside the command buffer itself
            // cannot overlap it.
            if (!ToGuest(dst, body + 3, bytes)) {
                Fault(walk, fmt::format("WRITE_DATA to {:#x}+{:#x} faulted: {}", dst, bytes, kWentAway));
                return false;
            }
        }
        BumpLabelCounter();
        return false;
    }
    case kOpWaitRegMem:
        WaitRegMem(body, walk);
        return false;
    case kOpIndirectBuffer: {
        IndirectTarget target{};
        if (!IndirectBuffer(body, walk, target)) {
            return false;
        }
        if (target.dwords != 0) {
            const u32 inner = target.chain ? depth : depth + 1;
            if (inner > kMaxIndirectDepth) {
                Fault(walk, fmt::format("INDIRECT_BUFFER {:#x} nests deeper than {}",
                                        reinterpret_cast<u64>(target.buffer), kMaxIndirectDepth));
                return false;
            }
            WalkCommandBuffer(target.buffer, target.dwords, walk, inner);
        }
        return target.chain;
    }
    case kOpEventWriteEop:
        EndOfPipe(body[1] | (static_cast<u64>(body[2] & 0xFFFF) << 32), (body[2] >> 29) & 7, (body[2] >> 24) & 3,
                  Join(body[3], body[4]), known->name, walk);
        return false;
    case kOpReleaseMem:
        EndOfPipe(Join(body[2], body[3]), (body[1] >> 29) & 7, (body[1] >> 24) & 7, Join(body[4], body[5]),
                  known->name, walk);
        return false;
    case kOpEventWriteEos: {
        if ((body[2] >> 29) != 2) {
            return false;
        }
        const u64 address = body[1] | (static_cast<u64>(body[2] & 0xFFFF) << 32);
        if (!walk.access->writable(address, 4)) {
            Fault(walk, fmt::format("EVENT_WRITE_EOS to {:#x} outside writable guest memory", address));
            return false;
        }
        if (!ToGuest(address, body + 3, 4)) {
            Fault(walk, fmt::format("EVENT_WRITE_EOS to {:#x} faulted: {}", address, kWentAway));
            return false;
        }
        BumpLabelCounter();
        return false;
    }
    case kOpDmaData:
        DmaData(body, walk);
        return false;
    default:
        return false;
    }
}

bool ReadCommandDwords(const u32* guest, u64 dwords, u32* out) {
    return FromGuest(out, reinterpret_cast<u64>(guest), dwords * 4);
}

bool WalkCommandBuffer(const u32* buffer, u64 dwords, PacketWalk& walk, u32 depth) {
    // A chained indirect buffer replaces the rest of the current one at the same depth; the
    // buffers of one chain are remembered, so a chain that comes back is caught.
    const u32* const first = buffer;
    std::vector<const u32*> chain;
    // The packets run from a copy: the game may unmap the buffer under the walk at any time.
    std::vector<u32> body;
    u64 pos = 0;
    auto went_away = [&] {
        Fault(walk, fmt::format("command buffer {:#x} could not be read at dword {}: {}; {} dwords not walked",
                                reinterpret_cast<u64>(buffer), pos, kWentAway, dwords - pos));
        return false;
    };
    while (pos < dwords && !walk.Failed()) {
        if (++walk.packets > kMaxPacketsPerSubmission) {
            Fault(walk, fmt::format("more than {} packets", kMaxPacketsPerSubmission));
            return false;
        }
        u32 header = 0;
        if (!ReadCommandDwords(buffer + pos, 1, &header)) {
            return went_away();
        }
        if ((header >> 30) == kType2) {
            ++pos;
            continue;
        }
        const u64 count = (header >> 16) & 0x3FFF;
        const u64 length = count + 2;
        if (length > dwords - pos) {
            // Only this buffer ends: the buffers after it hold labels a game thread may wait for.
            walk.buffers_cut.push_back(fmt::format("packet {:#010x} at dword {} of {:#x} runs past its buffer: {} "
                                                   "dwords, {} left",
                                                   header, pos, reinterpret_cast<u64>(buffer), length, dwords - pos));
            return !chain.empty();
        }
        const u32 opcode = (header >> 8) & 0xFF;
        const bool type3 = (header >> 30) == kType3;
        const bool executed = type3 && FindOpcode(opcode) != nullptr;
        // The observer tracks draws and register writes too, which run nowhere here.
        if (!executed && (!type3 || walk.observe == nullptr)) {
            pos += length;
            continue;
        }
        body.resize(count + 1);
        if (!ReadCommandDwords(buffer + pos + 1, count + 1, body.data())) {
            return went_away();
        }
        if (!executed) {
            walk.observe(header, body.data(), static_cast<u32>(count + 1));
            pos += length;
            continue;
        }
        if (opcode == kOpIndirectBuffer && count + 1 >= 3 && ((body[2] >> 20) & 1) != 0) {
            if (walk.observe != nullptr) {
                walk.observe(header, body.data(), static_cast<u32>(count + 1));
            }
            IndirectTarget target{};
            if (!IndirectBuffer(body.data(), walk, target)) {
                return false;
            }
            if (target.dwords == 0) {
                return true;
            }
            if (target.buffer == first || std::find(chain.begin(), chain.end(), target.buffer) != chain.end()) {
                Fault(walk, fmt::format("INDIRECT_BUFFER chain returns to {:#x}", reinterpret_cast<u64>(target.buffer)));
                return false;
            }
            if (chain.size() == kMaxChainLinks) {
                Fault(walk, fmt::format("INDIRECT_BUFFER chain longer than {} links", kMaxChainLinks));
                return false;
            }
            chain.push_back(target.buffer);
            buffer = target.buffer;
            dwords = target.dwords;
            pos = 0;
            continue;
        }
        const u64 blocked = walk.waits_blocked;
        ExecuteCpuPacket(header, body.data(), static_cast<u32>(count + 1), walk, depth);
        pos += length;
        // A wait (here or in a buffer this one called) let the game run: it may have unmapped
        // this buffer meanwhile, so the rest of it is looked up again before it is read.
        if (blocked != walk.waits_blocked && !walk.Failed() && pos < dwords &&
            !walk.access->readable(reinterpret_cast<u64>(buffer + pos), (dwords - pos) * 4)) {
            Fault(walk, fmt::format("command buffer {:#x} left readable guest memory during a wait; {} dwords "
                                    "not walked",
                                    reinterpret_cast<u64>(buffer), dwords - pos));
            return false;
        }
    }
    return !chain.empty();
}

void WalkSubmission(std::span<const std::pair<const u32*, u32>> buffers, PacketWalk& walk) {
    for (const auto& [buffer, dwords] : buffers) {
        if (walk.Failed()) {
            return;
        }
        const u64 address = reinterpret_cast<u64>(buffer);
        if (dwords == 0) {
            continue;
        }
        if ((address & 3) != 0) {
            Fault(walk, fmt::format("command buffer {:#x} is not dword aligned", address));
            return;
        }
        if (!walk.access->readable(address, static_cast<u64>(dwords) * 4)) {
            Fault(walk, fmt::format("command buffer {:#x} of {} dwords outside readable guest memory", address, dwords));
            return;
        }
        WalkCommandBuffer(buffer, dwords, walk, 0);
    }
}

} // namespace Zeph::GpuThread
