#pragma once
// The presenter's view of the renderer's render targets: the targets at a flipped buffer's guest
// address, read under the target map's lock, and the one shown stamped as presented.
#include <memory>

#include "app/presenter/presentation_hooks.h"

namespace Gpu {
class Renderer;
}

namespace Zeph {

// The target map of one renderer as presentation reads it; with none, no address has a target.
std::unique_ptr<Presenter::RenderTargetLookup> MakeRendererTargets(Gpu::Renderer* renderer);

// Installs the lookup of `renderer` in the presenter's hooks, or removes it with null. Called
// where the renderer is made and before it goes, while no frame is being drawn from it.
void ShowRendererTargets(Gpu::Renderer* renderer);

} // namespace Zeph
