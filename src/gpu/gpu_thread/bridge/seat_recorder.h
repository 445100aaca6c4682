#pragma once
// The renderer's draw path recorded on several seats: the GPU thread's draw-state path records
// the planning walk's serial blocks into its seat's secondaries, one seat path per recording seat
// records the parallel blocks into that seat's secondaries, and the join executes them all in
// stream order in the frame's main command buffer with the barriers their hazards need.
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/vulkan/frame/blocks.h"
#include "gpu/gpu_thread/bridge/texture_link.h"
#include "gpu/vulkan/renderer/renderer_impl.h"
#include "gpu/vulkan/textures/gpu_writes.h"

namespace Gpu {
class DrawStatePath;
struct FrameRecord;
struct RecordingThread;
} // namespace Gpu

namespace Zeph::GpuThread {

inline constexpr const char* kNoSeatSecondary = "recording seat without a secondary command buffer; its block is lost";

class SeatRecorder final : public Gpu::ParallelRecorder {
public:
    // `frameBegins` readies what the seats share for the frame's packets (on the GPU thread,
    // before any seat records).
    SeatRecorder(Gpu::Renderer::Impl& r, Gpu::DrawStatePath& primary,
                 std::function<void(const Gpu::CpuRead&)> frameBegins);
    ~SeatRecorder() override;
    SeatRecorder(const SeatRecorder&) = delete;
    SeatRecorder& operator=(const SeatRecorder&) = delete;

    void FrameBegins(const Gpu::CpuRead& read) override;
    Gpu::PlanHooks PlanningHooks() override;
    Gpu::SeatHooks Seats() override;
    void Join(std::span<Gpu::Block> blocks) override;

    // Whether the draws of a program pair wrote guest memory on a seat before: they are then
    // recorded in stream order.
    std::function<bool(u64 programPair)> writesBack;
    // The texture side of a parallel block: the lists the calling seat's writes, resyncs and
    // materialisations go into while it records the block (null after it), the deferred texture
    // work the join records ahead of a block, and the hand-over of a block's writes to the
    // frame's list.
    std::function<void(Gpu::ThreadWrites*)> blockWrites;
    std::function<void(VkCommandBuffer, const TextureLink::JoinTextures&)> textureWork;
    std::function<void(const Gpu::ThreadWrites&)> appendWrites;
    // After the planning walk, before any seat records (GPU thread).
    std::function<void()> seatsBegin;

private:
    struct Seat;
    // The next secondary of `seat`, begun; null (noted) when there is none.
    VkCommandBuffer Take(u32 seat);
    void BeginSerial(Gpu::Block& b);
    void EndSerial(Gpu::Block& b);
    void BeginSeatBlock(u32 seat, Gpu::Block& b);
    void EndSeatBlock(u32 seat, Gpu::Block& b);
    // A parallel block's predication copies, at its start.
    void CopySeatPredicates(u32 seat, Gpu::Block& b);
    u32 IndexOf(const Gpu::Block& b) const;
    // A block's debug label (when labels are on) and device checkpoint (when checkpoints are).
    void MarkBlock(VkCommandBuffer cmd, const Gpu::Block& b);
    void EndBlockLabel(VkCommandBuffer cmd);
    // True when the current draw must stay on the GPU thread in stream order.
    bool KeepsOrder() const;
    // The deferred texture work of block `index` that earlier blocks' did not already do.
    TextureLink::JoinTextures DeferredTextureWork(size_t index);

    Gpu::Renderer::Impl& r_;
    Gpu::FrameRecord& f_;
    Gpu::DrawStatePath& primary_;
    std::function<void(const Gpu::CpuRead&)> frameBegins_;
    std::vector<std::unique_ptr<Seat>> seats_;
    const Gpu::CpuRead* read_ = nullptr;
    VkCommandBuffer main_ = VK_NULL_HANDLE;
    u32 slot_ = 0;
    // One per block of the frame, filled by the seat that records it; read by the join.
    std::vector<Gpu::ThreadWrites> blockWrites_;
    // The join's view of what earlier blocks' texture work already did this frame.
    std::unordered_set<u64> madeVisible_;            // sequences of writes stored into the mirror
    std::unordered_map<Gpu::GuestTex*, u64> synced_; // textures resynced, to the stamp
    std::unordered_set<Gpu::GuestTex*> readOutsidePixel_; // by some block, outside the pixel stage
};

} // namespace Zeph::GpuThread
