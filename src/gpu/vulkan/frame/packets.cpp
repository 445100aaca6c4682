// Routing of the packets the walk does not decode.
#include "gpu/vulkan/frame/packets.h"

#include <exception>

#include <fmt/format.h>

#include "gpu/vulkan/renderer/renderer_impl.h"

namespace Gpu {

namespace {
// Both limits are tested before an entry is appended, so a text can run past its limit by one
// entry.
constexpr size_t kAddressTextLimit = 160;
constexpr size_t kWaitTextLimit = 400;
} // namespace

// The base versions refuse with a reason, which RunDraw passes to Skip, so without an override
// each draw or dispatch is counted as skipped and reported.
const char* DrawPath::Draw(u32, const u32*, u64, const CpuRead&) { return "draw translation is not available"; }
const char* DrawPath::Dispatch(const u32*, u64, const CpuRead&) { return "dispatch translation is not available"; }

// A null reason counts the packet without reporting it, as RunDraw does when SkipDraw turns a draw
// away.
void PacketRouter::Skip(const char* reason) {
    skipped_.fetch_add(1, std::memory_order_relaxed);
    if (reason != nullptr) {
        reports_.NoteIssue(reason);
    }
}

void PacketRouter::RunDraw(u32 opcode, const u32* body, u64 available) {
    // A throwing translator loses its draw, never the frame: the captured signal must still come.
    try {
        // The skip test looks at the pixel stage: a dispatch has none of its own.
        if (opcode != 0x15 && path_.SkipDraw(read_)) {
            Skip(nullptr);
            return;
        }
        // Comes after the skip test, so BeforeDraw runs only for draws that go on to Draw.
        if (opcode != 0x15) {
            path_.BeforeDraw(regs_);
        }
        const char* reason = opcode == 0x15 ? path_.Dispatch(body, available, read_)
                                            : path_.Draw(opcode, body, available, read_);
        if (reason != nullptr) {
            Skip(reason);
        }
    } catch (const std::exception& e) {
        Skip(fmt::format("{} dropped: {}", opcode == 0x15 ? "dispatch" : "draw", e.what()).c_str());
    } catch (...) {
        Skip(opcode == 0x15 ? "dispatch dropped: unknown exception" : "draw dropped: unknown exception");
    }
}

void PacketRouter::ExecutePacket(u32 opcode, const u32* body, u64 available, u64 segment, u64 dword) {
    if (IsCpuVisiblePacket(opcode)) {
        // The body starts one dword after the packet's header, so this keeps the header's address.
        // It is done before the switch because draws and dispatches return early from there.
        setAside.push_back(body - 1);
    }
    switch (opcode) {
    case 0x15: // DISPATCH_DIRECT
    case 0x27: // DRAW_INDEX_2
    case 0x2D: // DRAW_INDEX_AUTO
    case 0x35: // DRAW_INDEX_OFFSET_2
        regs_.packetPosition = {segment, dword};
        RunDraw(opcode, body, available);
        // Returning here keeps draws and dispatches out of opStatistics, which SummarizeOpcodes
        // reports as not executed.
        return;
    case 0x3F: // INDIRECT_BUFFER
        reports_.NoteIssue(kIndirectBufferIssue);
        // The packets inside the indirect buffer are not followed here, so setAside can no longer
        // be taken as the full list.
        setAsideComplete = false;
        break;
    case 0x46: // EVENT_WRITE
        if (IsPipeStatDump(body, available)) {
            const u64 a = PipeStatDumpAddress(body);
            // The occlusion region takes precedence; a zero address or one outside it goes to
            // predication, and only if that is present.
            if (a != 0 && path_.InOcclusionRegion(a)) {
                path_.OcclusionEvent(a);
            } else if (predication_) {
                path_.PredicationEvent(body[1], body[2]);
            }
        }
        break;
    default:
        break;
    }
    if (countOpcodes) {
        Count(opcode, body, available);
    }
}

void PacketRouter::Count(u32 opcode, const u32* body, u64 available) {
    OpcodeCount& entry = opStatistics[opcode];
    ++entry.count;
    // k is the index of the address's low dword, and 0 means the opcode has no address to note.
    // For 0x37, body[1] = 0x1000 and body[2] = 2 append " 200001000"; the test on `available`
    // covers both dwords.
    const u64 k = opcode == 0x37 ? 1 : opcode == 0x50 ? 3 : 0;
    if (k != 0 && available > k + 1 && entry.text.size() < kAddressTextLimit) {
        entry.text += fmt::format(" {:x}", (u64{body[k + 1] & 0xFFFF} << 32) | body[k]);
    } else if (opcode == 0x3C && available >= 5 && entry.text.size() < kWaitTextLimit) {
        entry.text += fmt::format(" [before draw {} {} {:x} fn {} ref {:x} mask {:x}]", dumpLineCount,
                                  (body[0] & 0x10) != 0 ? "mem" : "reg", (u64{body[2]} << 32) | (body[1] & ~3u),
                                  body[0] & 7, body[3], body[4]);
    }
}

void SummarizeOpcodes(const std::map<u32, OpcodeCount>& statistics, Reports& reports) {
    for (const auto& [opcode, entry] : statistics) {
        // The trailing space keeps opcode 0x1 from matching an issue about 0x10. An issue already
        // starting with this prefix suppresses the summary line for that opcode.
        const std::string prefix = fmt::format("PM4 op {:#x} ", opcode);
        bool known = false;
        {
            // The lock covers only the scan and is released before NoteIssue is called.
            std::lock_guard lock(reports.issueMutex);
            for (const std::string& issue : reports.issues) {
                known = known || issue.starts_with(prefix);
            }
        }
        if (!known) {
            reports.NoteIssue(fmt::format("{}not executed x{}{}", prefix, entry.count, entry.text));
        }
    }
}

} // namespace Gpu
