#pragma once
// The packet handler of the walk: draws and dispatches go to their translators, the packets the
// CPU side must run are set aside in stream order, EVENT_WRITE serves occlusion and predication,
// and a frame dump counts every opcode it sees.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "gpu/vulkan/frame/registers.h"

namespace Gpu {

struct Reports;
class ParallelRecorder;

// What the packet handler calls of the draw and dispatch paths. Each does the least until its
// path is built: a draw or dispatch is then skipped with its reason.
class DrawPath {
public:
    virtual ~DrawPath() = default;
    // Null when recorded, else why it was dropped (kept once among the issues).
    virtual const char* Draw(u32 opcode, const u32* body, u64 available, const CpuRead& read);
    virtual const char* Dispatch(const u32* body, u64 available, const CpuRead& read);
    // True when the current draw (never a dispatch) is to be left out without a reason.
    virtual bool SkipDraw(const CpuRead&) { return false; }
    // Before a draw: the predication copy of the current predicate's queries, and the depth and
    // stencil preparation.
    virtual void BeforeDraw(Registers&) {}
    // EVENT_WRITE of a pipe-statistics dump: an occlusion query at `address` inside the occlusion
    // region (its bit 3: begin or end), else a predication query for the event.
    virtual bool InOcclusionRegion(u64) { return false; }
    virtual void OcclusionEvent(u64 /*address*/) {}
    virtual void PredicationEvent(u32 /*lo*/, u32 /*hi*/) {}
    // Around the frame's serial walk, on its command buffer.
    virtual void WalkBegins() {}
    virtual void WalkEnds() {}
    // The path's recording on several seats; null when it records serially only.
    virtual ParallelRecorder* Parallel() { return nullptr; }
};

inline constexpr const char* kIndirectBufferIssue = "PM4 INDIRECT_BUFFER not executed (the chain is the submitted buffers)";

// The packets the GPU thread runs on the CPU side after the frame's work: memory writes, waits,
// end-of-pipe and end-of-shader events, releases and DMA.
constexpr bool IsCpuVisiblePacket(u32 opcode) {
    switch (opcode) {
    case 0x37: // WRITE_DATA
    case 0x3C: // WAIT_REG_MEM
    case 0x47: // EVENT_WRITE_EOP
    case 0x48: // EVENT_WRITE_EOS
    case 0x49: // RELEASE_MEM
    case 0x50: // DMA_DATA
        return true;
    default:
        return false;
    }
}

// An EVENT_WRITE body that dumps pipe statistics (an occlusion or predication query); its
// address is PipeStatDumpAddress.
constexpr bool IsPipeStatDump(const u32* body, u64 available) { return available >= 3 && (body[0] & 0x3F) == 0x39; }
constexpr u64 PipeStatDumpAddress(const u32* body) { return (u64{body[2] & 0xFFFF} << 32) | (body[1] & 0xFFFFFFF8u); }

struct OpcodeCount {
    u32 count = 0;
    std::string text;
};

// The handler of one frame's serial walk.
class PacketRouter final : public PacketSink {
public:
    PacketRouter(Registers& regs, DrawPath& path, Reports& reports, const CpuRead& read, bool predication,
                 std::atomic<u64>& skipped)
        : regs_(regs), path_(path), reports_(reports), read_(read), predication_(predication), skipped_(skipped) {}

    void ExecutePacket(u32 opcode, const u32* body, u64 available, u64 segment, u64 dword) override;

    // Set for a frame dump: every packet but draws and dispatches is counted.
    bool countOpcodes = false;
    u64 dumpLineCount = 0; // per-draw dump lines so far, for the WAIT_REG_MEM details
    std::vector<const u32*> setAside; // headers of the CPU-visible packets, in stream order
    bool setAsideComplete = true;
    std::map<u32, OpcodeCount> opStatistics;

private:
    void RunDraw(u32 opcode, const u32* body, u64 available);
    void Skip(const char* reason);
    void Count(u32 opcode, const u32* body, u64 available);

    Registers& regs_;
    DrawPath& path_;
    Reports& reports_;
    const CpuRead& read_;
    bool predication_;
    std::atomic<u64>& skipped_;
};

// One issue line per counted opcode whose prefix heads no issue yet, in opcode order.
void SummarizeOpcodes(const std::map<u32, OpcodeCount>& statistics, Reports& reports);

} // namespace Gpu
