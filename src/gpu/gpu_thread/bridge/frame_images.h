#pragma once
// The names and texture lines that frame captures and frame dumps give read-back images.
#include <string>

#include "gpu/gpu_thread/bridge/frame_renderer.h"

namespace Zeph::GpuThread {

// "rt-{address}-{w}x{h}-f{format}.png", "z-..." for a depth target.
std::string TargetFileName(const FrameImage& target);
// "tex-{address}-{w}x{h}-f{format}.png".
std::string TextureFileName(const FrameImage& texture);
// The texture's line of "textures.txt": its per-channel byte range, or why it was not read.
std::string TextureLine(const FrameImage& texture);

} // namespace Zeph::GpuThread
