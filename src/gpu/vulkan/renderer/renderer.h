#pragma once
// The renderer facade: the one object through which the GPU side reaches Vulkan.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "orbis/common/types.h"

namespace Gpu {

struct CpuRead;
struct GuestRange;
struct Segment;

// What the frame path adds up at a debug level until the GPU thread's statistics take it: the
// phases of Submit on the CPU, the phases of the retired frames on the GPU, the bytes staged for
// the mirror and the textures uploaded.
struct FrameFigures {
    enum Phase : u32 { Setup, Walk, Blocks, Tail, TransferSubmit, Fence, Readback, Submit, kPhases };
    std::array<double, kPhases> phaseMs{};
    std::array<double, 4> gpuMs{}; // transfer, copy, render, read-back copy
    u64 stagedBytes = 0;
    u64 textureUploads = 0;
};

// The memory figures of the renderer's statistics record (MiB as f32), and the frame figures.
struct RendererStats {
    f32 mirrorMb = 0;
    f32 imageBlocksMb = 0;
    f32 imageFreeMb = 0;
    f32 dedicatedImagesMb = 0;
    f32 deviceBuffersMb = 0;
    f32 targetBlocksMb = 0;
    f32 drainingBlocksMb = 0;
    f32 hostBuffersMb = 0;
    u32 guestTextures = 0;
    // The retirement adds from its own thread, the GPU thread takes them.
    std::mutex figuresMutex;
    FrameFigures figures;
    void Add(const std::function<void(FrameFigures&)>& add) {
        std::lock_guard lock(figuresMutex);
        add(figures);
    }
    FrameFigures TakeFigures() {
        std::lock_guard lock(figuresMutex);
        return std::exchange(figures, {});
    }
};

class Renderer {
public:
    struct Impl;

    // One guest range handed to Write.
    struct WriteRange {
        u64 guest;
        const u8* source; // host address of the bytes: the guest address itself
        u64 length;
        u8 uploaded; // out: some piece of the range was staged
        u8 capture;  // 1: snapshot while hashing and keep block records; 0: hash, then copy
        const u64* changedBlocks; // one bit per 512 bytes from `guest`; null: any may have changed
    };

    explicit Renderer(std::unique_ptr<Impl> impl);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Hashes the ranges piece by piece and stages what changed for the mirror.
    void Write(std::span<WriteRange> ranges);
    // Walks one submission into Vulkan work, copies the frame arenas it read into the mirror, calls
    // `captured` (exactly once, also when the frame cannot be rendered), submits the frame and
    // retires the one before. Throws nothing.
    void Submit(std::span<const Segment> segments, const CpuRead& read, std::span<const GuestRange> arenas,
                const std::function<void()>& captured);
    // Retires the frame in flight when the GPU is done with it; true when none is in flight after.
    bool PollFrame();
    // Runs `done` now when no frame waits for retirement, else when that frame retires.
    void DeferRetirement(std::function<void()> done);
    // The renderer's state (set-up, tests).
    Impl& State() { return *impl_; }
    // Refreshes the memory figures (debug mode only) and returns the record.
    RendererStats& MemoryStats();

private:
    std::unique_ptr<Impl> impl_;
};

// Set on a thread while it runs its share of a parallel recording job: a Write made there hashes
// on that thread alone, because the recorder threads are busy with the same job.
extern thread_local bool InParallelShare;

} // namespace Gpu
