// Random request blocks, debug keys, GPU parts and screen captures in random order, with a game
// thread submitting through the hold routine meanwhile (its replays run the GPU part), and random
// configurations and incidents through the glitch checker. The capture state and the descriptor
// must agree after every step, and the GPU thread's stop must leave nothing held.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "diagnostics/frame_capture.h"
#include "diagnostics/live_boom.h"

namespace {

namespace FC = Zeph::FrameCapture;
namespace LB = Zeph::LiveBoom;

// Two threads work on one capture: the game thread holds frames and takes steps in a loop, while
// the main thread reads the input as a list of up to 64 steps and carries them out. The GPU part
// can run on either, from a step or from a replay inside the hold, and gpuStatus passes the status
// between them. After each step the capture is asked whether its state is consistent, with the
// game thread still running. At the end the hold is released, the game thread joined and the state
// checked once more.
void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool More() const { return at < size; }
    // Past the end of the input this gives 0, so a step that has begun can still finish with zeros
    // for whatever is missing.
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    uint32_t Word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) {
            w |= uint32_t{Byte()} << (8 * i);
        }
        return w;
    }
    void Fill(void* out, size_t n) {
        // Clearing first leaves zeros where the input is too short to fill the whole object.
        std::memset(out, 0, n);
        const size_t take = std::min(n, size - at);
        std::memcpy(out, data + at, take);
        at += take;
    }
};

const std::string& Folder() {
    static const std::string folder = [] {
        char dir[] = "/tmp/frame_capture_fuzz_XXXXXX";
        Check(mkdtemp(dir) != nullptr);
        return std::string(dir);
    }();
    return folder;
}

void GpuPart(FC::Capture& capture, bool replay, uint32_t status) {
    FC::Request taken;
    // A request is finished only if it was taken here, since the other thread may have got it
    // first or there may be none.
    if (capture.TakeGpuPart(taken, replay)) {
        FC::Result r;
        r.status = status % 8;
        r.message = std::string(300, 'x');
        capture.FinishGpuPart(r);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    FC::Capture capture{1};
    std::atomic<u32> applied{0};
    static LB::Model* model = nullptr;
    // The model is given references to this run's counter and capture, so one from an earlier run
    // cannot be used again.
    delete model;
    model = new LB::Model(1, applied, capture);
    std::atomic<uint32_t> gpuStatus{0};
    std::jthread game([&](std::stop_token stop) {
        for (u64 n = 1; !stop.stop_requested(); ++n) {
            capture.Hold(n, [&] { GpuPart(capture, true, gpuStatus.load()); });
            capture.TakeStep();
            std::this_thread::yield();
        }
    });
    for (int steps = 0; in.More() && steps < 64; ++steps) {
        switch (in.Byte() % 10) {
        case 0: {
            FC::Request& r = capture.RequestBlock();
            in.Fill(&r, sizeof(r));
            r.timeoutMs %= 2000; // keep freezes short enough to expire within a run now and then
            // A 0 keeps the folder bytes that came from the input, 1 names a real directory and 2
            // a path where nothing can be created.
            const uint8_t folder = in.Byte() % 3;
            if (folder == 1) {
                std::snprintf(r.folder, sizeof(r.folder), "%s", Folder().c_str());
            } else if (folder == 2) {
                std::snprintf(r.folder, sizeof(r.folder), "/proc/self/no/such");
            }
            capture.OnRequest();
            break;
        }
        case 1:
            // The status stays set after this step, so later replays on the game thread report it
            // too.
            gpuStatus.store(in.Byte() % 2 == 0 ? 0 : in.Word());
            GpuPart(capture, false, gpuStatus.load());
            break;
        case 2: {
            const u32 w = in.Byte() % 9;
            const u32 h = in.Byte() % 9;
            static const u32 kTexels[] = {0, 1, 2, 3, 4, 8, 16};
            const u32 texel = kTexels[in.Byte() % 7];
            static const u32 kFormats[] = {37, 44, 50, 58, 64, 97, 0};
            const u32 format = in.Byte() % 2 == 0 ? kFormats[in.Byte() % 7] : in.Word();
            // The buffer has exactly the size the arguments describe, so a read beyond it can be
            // noticed: 8 by 8 with 16-byte texels is 1024 bytes. A zero side or texel size leaves
            // it empty.
            std::vector<uint8_t> pixels(size_t{w} * h * texel);
            in.Fill(pixels.data(), pixels.size());
            FC::HdrParams hdr;
            in.Fill(&hdr, sizeof(hdr));
            const bool withHdr = in.Byte() % 3 == 0;
            const bool none = in.Byte() % 5 == 0;
            capture.CaptureScreen(w, h, format, texel, none ? nullptr : pixels.data(), withHdr ? &hdr : nullptr);
            break;
        }
        case 3:
            capture.SetHalfSize();
            break;
        case 4:
            capture.ToggleHold();
            break;
        case 5:
            capture.AddFrame();
            break;
        case 6:
            capture.RequestDump();
            break;
        case 7: {
            in.Fill(&model->Configuration(), sizeof(LB::Config));
            model->Configuration().freezeMs %= 3000;
            model->ConfigOp(in.Byte());
            break;
        }
        case 8: {
            LB::Incident incident;
            in.Fill(&incident, sizeof(incident));
            incident.seq = 0;
            incident.time = 0;
            incident.collect = 0;
            model->RecordAllocation(in.Word(), 0, in.Word(), in.Word(), 1);
            model->RaiseIncident(incident);
            while (model->TakeCollected()) {
            }
            break;
        }
        default:
            std::this_thread::sleep_for(std::chrono::microseconds(in.Byte()));
            break;
        }
        Check(capture.ConsistentForTest());
    }
    // The game thread looks at its stop token only between rounds, so it has to be let out of Hold
    // before the join.
    capture.Release();
    game.request_stop();
    game.join();
    Check(capture.ConsistentForTest());
    // With the game thread joined nothing else touches the capture, so these values are final.
    Check((capture.Desc().state.load() & 1) == 0 && capture.flags.load() == 0);
    return 0;
}
