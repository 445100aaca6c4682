#pragma once
// Reference-counted UI images. Handles are made and dropped on any thread; the UI frame registers
// new images and releases dropped ones over the following frames, and the renderer creates and
// destroys their GPU images by the status of each.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::Overlay {

// The texture life the renderer follows: it creates the GPU image of WantCreate and reports Ok,
// destroys that of WantDestroy and reports Destroyed.
enum class TextureStatus : u8 { WantCreate, Ok, WantDestroy, Destroyed };

struct TextureData {
    s32 width = 0;
    s32 height = 0;
    std::vector<u8> pixels; // RGBA, straight alpha
    TextureStatus status = TextureStatus::WantCreate;
    // The renderer's handle for the GPU image (0 while there is none); what layers hand to
    // ImGui::Image as the texture id.
    u64 backend_id = 0;
};

class UiTexture {
public:
    UiTexture() = default;
    UiTexture(const UiTexture& other);
    UiTexture(UiTexture&& other) noexcept;
    UiTexture& operator=(const UiTexture& other);
    UiTexture& operator=(UiTexture&& other) noexcept;
    ~UiTexture();

    // Decodes a PNG; its longer edge is held to max_edge pixels (0 = no limit). An empty handle
    // for anything that does not decode.
    static UiTexture Load(const u8* bytes, size_t size, s32 max_edge = 0);
    // Throws std::runtime_error when the file cannot be read.
    static UiTexture LoadFile(const std::filesystem::path& path);

    bool Empty() const { return shared_ == nullptr; }
    s32 Width() const;
    s32 Height() const;
    // Null while empty; the record the layers draw with (read on the main thread).
    const TextureData* Data() const;
    // The renderer made its GPU image, so it can be drawn.
    bool Ready() const;
    // What ImGui::Image takes; null while not ready.
    void* TextureId() const;

    struct Shared;

private:
    explicit UiTexture(Shared* shared) : shared_(shared) {}
    Shared* shared_ = nullptr;
};

// The renderer's side: called under UiDrawMutex with every record whose status is not Ok.
class TextureBackend {
public:
    virtual ~TextureBackend() = default;
    virtual void Create(TextureData& data) = 0;
    virtual void Destroy(TextureData& data) = 0;
};
// Processes the pending creations and destructions; the presenter calls it while it renders the
// UI under UiDrawMutex.
void UpdateTextures(TextureBackend& backend);

// The renderer went away with every GPU image: the records wait for the next one to make them.
void ForgetTextureImages();

// The per-frame pass (TextureMutex taken inside): registers new records, frees those dropped
// before they ever reached the GPU and releases the others over the following frames.
void TexturePass();
// Some registered record has no handle left.
bool TextureReleaseWaiting();

struct TextureListStats {
    size_t records = 0;
    size_t registered = 0;
};
TextureListStats TextureStatsForTest();
void ResetTexturesForTest();

} // namespace Zeph::Overlay
