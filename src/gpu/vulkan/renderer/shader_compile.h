#pragma once
// The records of stage compilation: the prepared request a draw hands over, the signature of the
// last request per program with the change flags a new one gets, the log of finished compiles,
// and the counters of what each compile did. The work itself lives in shader_compile.cpp (the
// compile), compile_pool.cpp (the workers) and stage_table.cpp (the tables).
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "gpu/cache/pipeline_state.h"
#include "gpu/gcn/input.h"
#include "gpu/vulkan/renderer/compile_mode.h"
#include "gpu/vulkan/vulkan_compat.h"
#include "orbis/common/types.h"

namespace Gpu {

// One stage request as the draw path prepares it. The input's code spans point into `code` and
// `fetch` only inside a compile; a copy of the record is safe to keep.
struct Prepared {
    Gcn::Input input;
    std::vector<Gcn::SlotSpec> slots;
    u64 key = 0;
    u8 variant = 0;
    std::vector<u32> code;
    std::vector<u32> fetch;
    bool noCacheForTest = false; // neither read nor write the shader cache for this stage
};

// The draw side's stage preparation. Until the draw path lands nothing can be prepared.
class StagePreparer {
public:
    virtual ~StagePreparer() = default;
    virtual bool Prepare(u8 /*stage*/, u64 /*address*/, const void* /*source*/, u64 /*extra*/, u32 /*word0*/,
                         u32 /*word1*/, u8 /*variant*/, Prepared& /*out*/) {
        return false;
    }
    virtual void FillPixelInterface(Prepared&) {}
};

// The summary of one request, compared with the next request for the same program.
struct StageSignature {
    u64 codeHash = 0;
    u64 fetchHash = 0;
    u32 pgmRsrc2 = 0;
    u32 afterRsrc2 = 0; // the input word that follows PGM_RSRC2
    u64 pixelDigest = 0;
    u64 threadDigest = 0;
    u8 variant = 0;
    std::vector<u64> slots; // packed
};

enum ChangeFlag : u32 {
    kFirstRequest = 0x1,
    kCodeChanged = 0x2,
    kFetchChanged = 0x4,
    kRsrc2Changed = 0x8,
    kAfterRsrc2Changed = 0x10,
    kVariantChanged = 0x20,
    kSlotCountChanged = 0x40,
    kSlotChanged = 0x80,
    kPixelInterfaceChanged = 0x100,
    kThreadCountChanged = 0x200,
    kNotUrgent = 0x80000000,
};

// What differs between two requests for one program address and stage.
struct SignatureChange {
    u32 flags = 0;
    s32 slot = -1;     // the first differing slot among those both have
    u64 before = 0;    // that slot, compact packing, previous and new
    u64 after = 0;
};

StageSignature MakeSignature(const Prepared& request);
SignatureChange CompareSignatures(const StageSignature& before, const StageSignature& after);
// The compact packing of a slot the compile log keeps.
u64 CompactSlot(const Gcn::SlotSpec& slot);
// The signature table's key: the stage in the low byte of the 256-byte-aligned address.
inline u64 SignatureKey(u64 address, u8 stage) { return address | stage; }

struct CompileRecord {
    u64 address = 0;
    u64 key = 0;
    u8 stage = 0;
    u32 changes = 0;
    s32 slot = -1;
    u32 micros = 0;
    u64 slotBefore = 0;
    u64 slotAfter = 0;
};

// The finished compiles of a debug run since the frame records last took them, oldest first. They
// are taken once a submission and the records keep the newest 65,536 compiles, so the log holds no
// more than that: past it the oldest record goes.
class CompileLog {
public:
    static constexpr size_t kLimit = 65'536;
    void Append(const CompileRecord& record);
    // Everything held, oldest first; leaves the log empty.
    std::vector<CompileRecord> Take();
    // Records that went to make room, over the whole run.
    u64 Dropped() const;

private:
    mutable std::mutex mutex_;
    std::deque<CompileRecord> records_;
    u64 dropped_ = 0;
};

// What the compiles of this renderer did, and the time each step took; read by tests and the
// benchmark.
struct CompileCounters {
    std::atomic<u64> translations{0}; // programs given to the translator
    std::atomic<u64> refused{0};      // of those, refused
    std::atomic<u64> cachedSpirv{0};  // stages made from SPIR-V of the shader cache
    std::atomic<u64> cachedBinaries{0};
    std::atomic<u64> analyseNs{0};
    std::atomic<u64> emitNs{0};     // translation, the optimiser included
    std::atomic<u64> optimiseNs{0}; // of which the optimiser
    std::atomic<u64> createNs{0}; // Vulkan objects of the stage
};

// The driver calls of the statistics probe; tests put a fake device's in their place.
struct StatisticsCalls {
    std::function<VkResult(VkDevice, const VkPipelineInfoKHR*, u32*, VkPipelineExecutablePropertiesKHR*)> properties;
    std::function<VkResult(VkDevice, const VkPipelineExecutableInfoKHR*, u32*, VkPipelineExecutableStatisticKHR*)>
        statistics;
    std::function<VkResult(VkDevice, const VkGraphicsPipelineCreateInfo*, VkPipeline*)> createPipeline;
    // Whether the device was made with executable properties; without them the probe says so.
    bool supported = false;
};

// "Renderer stage compiles: N translated, N from cached SPIR-V, N from cached driver binaries" of
// the renderer that is set up (the one whose counters were published last), empty without one.
void PublishCompileCounters(const CompileCounters* counters);
std::string StageCompilesLine();

// The statistics probe's switch, decided once per process.
bool TempStatsEnabled();

// The first 16 words of the game's own clear shader, its full-screen rectangle program.
inline constexpr std::array<u32, 16> kClearShaderWords = {
    0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1, 0x4A0000C1, 0x7E020B01,
    0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF, 0x03020001, 0xF800020F, 0x03030303, 0xBF810000};
// The game's own clear shader, recognised by its first 16 words.
bool IsClearShaderProgram(std::span<const u32> code);

// The hash in a game program's footer, 0 when it has none. `read` gives the bytes of a guest
// range, or null when any of it is unreadable.
u64 ProgramFooterHash(const std::function<const u8*(u64 address, u64 size)>& read, u64 address);

// What the recognition of two game pixel shaders reads of the current draw's registers and of the
// occlusion-query state of the walk.
struct ShaderAddressState {
    u32 cbColorControl = 0;
    u32 dbRenderControl = 0;
    u32 pgmLoPs = 0;
    u32 pgmHiPs = 0;
    u32 cbBlend0Control = 0;
    bool queryActive = false;
    s32 queryIndex = -1;
    u64 predicationAddress = 0;
};

// The key a driver binary is stored under: the content id hashed with the driver's identity.
u64 BinaryKey(u64 contentId, u64 driverIdentity);

} // namespace Gpu
