#pragma once
// A renderer for the frame path's tests: its "mirror" is a map of 4 KiB pages filled by Write,
// which marks a record uploaded when its bytes differ from what the map held; Submit records what it
// was handed and, when asked, sets packets aside.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "gpu/gpu_thread/bridge/frame_renderer.h"
#include "gpu/gpu_thread/submit.h"
#include "gpu/vulkan/renderer/renderer_impl.h"

namespace BridgeTest {

using namespace Zeph::GpuThread;

class FakeRenderer final : public FrameRenderer {
public:
    struct SubmitCall {
        std::vector<Gpu::Segment> segments;
        std::vector<GuestRange> captureRanges;
        bool hadCaptured = false;
        bool replay = false;
        bool captureDrawLines = false;
        u64 queryBegin = 0, queryEnd = 0;
        f32 scale = 0;
    };

    // The mirror is kept page by page; a record counts as uploaded when any of its bytes differed.
    void Write(std::span<Gpu::Renderer::WriteRange> ranges) override {
        for (auto& r : ranges) {
            bool changed = false;
            for (u64 at = r.guest; at < r.guest + r.length;) {
                const u64 page = at & ~0xFFFull;
                const u64 end = std::min(page + 0x1000, r.guest + r.length);
                std::vector<u8>& held = mirror[page];
                held.resize(0x1000);
                const u8* from = r.source + (at - r.guest);
                changed |= std::memcmp(held.data() + (at - page), from, end - at) != 0;
                std::memcpy(held.data() + (at - page), from, end - at);
                at = end;
            }
            r.uploaded = changed ? 1 : 0;
            writes.push_back({r.guest, r.length, r.capture});
        }
    }
    std::vector<Gpu::GuestRange> RetryUnbacked() override { return std::exchange(unbacked, {}); }
    bool PollFrame() override {
        ++polls;
        return true;
    }
    bool RetiresOnItsOwn() const override { return true; }
    void DeferRetirement(std::function<void()> done) override { done(); }
    void SetFrameInputs(u64 begin, u64 end, f32 scale) override {
        query = {begin, end};
        frameScale = scale;
    }
    SubmitResult Submit(std::span<const Gpu::Segment> segments, const Gpu::CpuRead&,
                        std::span<const GuestRange> captureRanges, const std::function<void()>& captured) override {
        SubmitCall call{{segments.begin(), segments.end()},
                        {captureRanges.begin(), captureRanges.end()},
                        static_cast<bool>(captured),
                        debug.replay,
                        debug.captureDrawLines,
                        query.begin,
                        query.end,
                        frameScale};
        calls.push_back(call);
        if (onSubmit) {
            onSubmit();
        }
        if (throws) {
            throw std::runtime_error("device lost");
        }
        if (debug.captureDrawLines) {
            debug.drawLines = drawLines;
            if (debug.collectSpirv) {
                debug.spirv = spirv;
            }
        }
        if (captured) {
            captured();
        }
        if (!setAside) {
            return {};
        }
        packets = setAside(segments);
        return {true, packets};
    }
    FrameDebug& Debug() override { return debug; }
    std::vector<FrameImage> ReadTargets() override { return targets; }
    std::vector<FrameImage> ReadTextures() override { return textures; }

    // The writes of the last frames, page by page: {guest, length, whole-range flag}.
    struct WriteCall {
        u64 guest;
        u64 length;
        u8 whole;
    };
    std::map<u64, std::vector<u8>> mirror;
    std::vector<WriteCall> writes;
    std::vector<Gpu::GuestRange> unbacked;
    std::vector<SubmitCall> calls;
    std::vector<std::string> drawLines;
    std::vector<FrameDebug::Program> spirv;
    std::vector<FrameImage> targets;
    std::vector<FrameImage> textures;
    GuestRange query{};
    f32 frameScale = 0;
    u32 polls = 0;
    std::function<void()> onSubmit;
    // When set, the packets the walk sets aside, picked from the segments it was handed.
    std::function<std::vector<const u32*>(std::span<const Gpu::Segment>)> setAside;
    std::vector<const u32*> packets;
    bool throws = false;
    FrameDebug debug;
};

} // namespace BridgeTest
