#pragma once
// The GPU part of a frame capture: the frame that takes it collects its draw lines (and, as
// asked, its SPIR-V programs and a probe region) and writes them, with PNGs of its render targets
// and textures, into the folder the request names.
#include "diagnostics/frame_capture.h"
#include "gpu/gpu_thread/bridge/frame_renderer.h"

namespace Zeph::FrameCapture {

// Before Submit: takes a pending GPU part into `taken` and sets the renderer's capture options
// for this frame. `always` (a replay) looks even without flag 1.
bool TakeGpuPart(Capture& capture, Zeph::GpuThread::FrameDebug& debug, bool always, Request& taken);
// After Submit of a frame that took it: writes the outputs, turns the options off and reports.
void FinishGpuPart(Capture& capture, Zeph::GpuThread::FrameRenderer& renderer, const Request& taken);

} // namespace Zeph::FrameCapture
