/*
 * Adapts a renderer's target map to the lookup interface the presenter calls through its hooks. A
 * caller takes the lock first, then reads the targets at an address and stamps one, since those
 * calls take no lock here.
 */
#include "app/startup/render_targets.h"

#include "gpu/vulkan/renderer/renderer.h"
#include "gpu/vulkan/textures/targets.h"

namespace Zeph {

namespace {

class RendererTargets final : public Presenter::RenderTargetLookup {
public:
    explicit RendererTargets(Gpu::Renderer* renderer) : state_(renderer != nullptr ? &renderer->State() : nullptr) {}

    std::unique_lock<std::mutex> Lock() override {
        // Both branches are lvalues, so the conditional picks a mutex without copying it; the
        // caller holds it until the returned lock is destroyed.
        return std::unique_lock{state_ != nullptr ? state_->textureState.targetMapLock : idle_};
    }
    // Appends to `out` without clearing it.
    void TargetsAt(u64 address, std::vector<Presenter::PresentableTarget>& out) override {
        if (state_ == nullptr) {
            return;
        }
        for (const Gpu::AddressTarget& t : Gpu::TargetsAt(*state_, address)) {
            const Gpu::TargetImage& i = t.image;
            // A depth target has no colour to show.
            out.push_back({i.image, i.view, i.width, i.height, i.format, i.samples, t.depth});
        }
    }
    void MarkPresented(u64 address, std::size_t index) override {
        if (state_ != nullptr) {
            Gpu::MarkPresented(*state_, address, index);
        }
    }

private:
    // Not owned: points into the renderer, which must outlive calls that use it.
    Gpu::Renderer::Impl* state_;
    std::mutex idle_;
};

} // namespace

std::unique_ptr<Presenter::RenderTargetLookup> MakeRendererTargets(Gpu::Renderer* renderer) {
    return std::make_unique<RendererTargets>(renderer);
}

void ShowRendererTargets(Gpu::Renderer* renderer) {
    // The lookup a drawn frame may still hold is kept until the next renderer replaces it.
    static std::unique_ptr<Presenter::RenderTargetLookup> current;
    static std::unique_ptr<Presenter::RenderTargetLookup> previous;
    // Calls with A, B, then null destroy A here on the third call, leaving B in `previous`.
    previous = std::move(current);
    current = renderer != nullptr ? MakeRendererTargets(renderer) : nullptr;
    Presenter::Hooks().targets = current.get();
}

} // namespace Zeph
