#pragma once
// What the GPU thread runs a frame through. The thread owns the order of a frame (the captured
// signal, the CPU-visible packets, the labels); the backend owns what happens on the GPU. Without a
// renderer the thread runs the null backend, which renders nothing.
#include <array>
#include <functional>
#include <span>

#include "orbis/common/types.h"

namespace Zeph::GpuThread {
struct FrameMemory;
}
namespace Zeph::Recorder {
struct Frame;
}

namespace Gpu {

// One guest command buffer as the backend reads it; never copied, it points into guest memory.
struct Segment {
    const u32* dwords;
    u64 count;
};

// Guest read access for the backend: `read` returns `guest` when every one of `length` bytes may
// be read, else null.
struct CpuRead {
    void* context;
    const void* (*read)(void* context, const void* guest, u64 length);

    const void* operator()(const void* guest, u64 length) const { return read(context, guest, length); }
};

// One submission handed to the backend, valid for the call only.
struct FrameSubmission {
    std::span<const Segment> segments; // in submission order, one per command buffer
    const Zeph::GpuThread::FrameMemory* frameMemory;
    u64 submit;         // the submission's number
    u64 presentId;
    bool dumpRequested; // a one-shot frame dump
    CpuRead read;
    // Raises the submission's captured signal: the game may reuse the frame memory this submission
    // read. Called on the GPU thread before the frame's GPU work is submitted, or at once when the
    // backend cannot render; a backend that returns without it has it raised for it. Raising it
    // again changes nothing.
    std::function<void()> captured;
    // The job's frame record at debug level above 0, for the backend's figures; else null.
    Zeph::Recorder::Frame* record = nullptr;
};

// What the GPU thread still does on the CPU side once the backend took the frame.
struct FrameOutcome {
    // The CPU-visible packets the backend's walk set aside, each pointing at its header, in stream
    // order, valid until the next SubmitFrame. Without a list the thread walks the buffers itself.
    bool hasPacketList = false;
    std::span<const u32* const> cpuPackets;
    // True when the frame's GPU work is in flight: labels that need not be seen at once wait for
    // its retirement (DeferRetirement); false writes every label as its packet runs.
    bool defersLabels = false;
};

// A backend's figures since they were last taken, for the GPU thread's statistics at a debug
// level: the phases of its submission on the CPU and of its frames on the GPU, what it staged and
// uploaded, and the memory it holds.
struct BackendFigures {
    // Setup, walk, blocks, tail, transfer submit, fence, read-back and the whole submission.
    std::array<double, 8> phaseMs{};
    std::array<double, 4> gpuMs{}; // transfer, copy, render, read-back copy
    double stagedMb = 0;
    u64 textureUploads = 0;
    // MiB held.
    f32 mirrorMb = 0, imageBlocksMb = 0, imageFreeMb = 0, targetBlocksMb = 0, drainingBlocksMb = 0;
    f32 dedicatedImagesMb = 0, deviceBuffersMb = 0, hostBuffersMb = 0;
    u32 guestTextures = 0;
};

class FrameBackend {
public:
    virtual ~FrameBackend() = default;

    // Takes one submission on the GPU thread: reads what it needs through `frame.read`, raises
    // `frame.captured` and starts the GPU work. A frame it cannot render is skipped after the
    // captured signal; should it throw, the frame's CPU-visible packets still run, every label at
    // once.
    virtual FrameOutcome SubmitFrame(const FrameSubmission& frame) = 0;
    // Runs `done` when the frame in flight retires (on whichever thread retires it), or at once
    // on the calling thread when none is in flight.
    virtual void DeferRetirement(std::function<void()> done) = 0;
    // Retires the frame in flight when the GPU is done with it; true when none is in flight any
    // more. Called by the GPU thread between jobs.
    virtual bool PollFrame() = 0;
    // True when the backend retires its frames on a thread of its own, so the GPU thread need not
    // poll between jobs.
    virtual bool RetiresOnItsOwn() const = 0;
    // Fills `out` with the figures since the last call and starts them over; false, `out` left
    // alone, when no renderer stands behind the backend.
    virtual bool TakeFigures(BackendFigures& out) {
        (void)out;
        return false;
    }
};

} // namespace Gpu
