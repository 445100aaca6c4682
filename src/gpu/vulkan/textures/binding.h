#pragma once
// Texture binding: a stage's T# with its slot's kind becomes an element of the bindless set. The
// contents come from a render target the T# aliases, from the stencil plane of a depth target,
// or from a guest texture described from guest memory, made current before use.
#include <functional>

#include "gpu/vulkan/textures/texture_sync.h"
#include "gpu/vulkan/textures/write_back.h"

namespace Gpu {

// What a bind reaches beyond the calling thread.
struct TextureBindServices {
    Renderer::Impl* r = nullptr;
    GuestTextures* textures = nullptr;
    TextureServices describe;
    ChangeServices change;
    bool captureActive = false; // a frame capture keeps target aliases alive
};

// The calling thread's bind state.
struct TextureBindThread {
    TextureUseThread use;
    MirrorCopyContext* copy = nullptr; // for stencil textures; null: none
    TextureBinding currentBinding;
    bool bindingCacheable = true;
    // A draw's binding the thread may have cached outside a parallel block aliases a target first
    // bound earlier in this frame's stream: not for a block that lies before that in the stream.
    bool aliasedThisFrame = false;
};

struct BindSlot {
    u8 imageKind = 1;    // 0 1D, 1 2D, 2 1D array, 3 2D array, 4 3D, 5 cube, 6 2D MS, 7 2D MS array
    u8 numericClass = 0; // 0 float, 1 uint, 2 sint
    u8 msStencil = 0;    // the program reads the stencil plane of a multisampled depth target
};

// The view kind of a slot's image kind: 0 2D, 1 2D array, 2 3D, 3 cube, 4 2D MS, 5 2D MS array.
u32 ViewKind(u32 imageKind);

// The bindless slot for the T# (8 words); 0 when nothing can be bound.
u32 BindTexture(TextureBindServices& s, TextureBindThread& thread, const u32* tsharp, BindSlot slot, bool written,
                bool stencilReader);

// Texture binding as the stage gathering calls it, on the calling thread's bind state.
class TextureSideBinder : public TextureBinder {
public:
    TextureSideBinder(TextureBindServices& services, std::function<TextureBindThread&()> threadState)
        : services_(services), threadState_(std::move(threadState)) {}
    u32 Bind(const u32* tsharp, const Gcn::SlotSpec& spec, bool storage, bool stencilReader, TextureBinding& binding,
             bool& cacheable) override;
    u32 Sync(const TextureBinding& binding, const u32* tsharp, bool storage) override;
    bool MultisampledStencil(const u32* tsharp) override;

private:
    TextureBindServices& services_;
    std::function<TextureBindThread&()> threadState_;
};

} // namespace Gpu
