/*
 * Keeps decoded images in one global list of records, while UiTexture handles hold a plain pointer
 * and share an atomic count. Dropping the last handle frees nothing by itself: TexturePass notices
 * the zero count, asks for destruction and erases the record once it is Destroyed. UpdateTextures
 * does the requested work through the backend in between, so a registered image goes away after a
 * TexturePass, an UpdateTextures and another TexturePass. One mutex guards the list; the counts
 * change without it.
 */
#include "ui/texture.h"

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "host/file_open.h"
#include "ui/image.h"

namespace Zeph::Overlay {

// The count starts at 1 for the handle that Load returns, whose constructor adds none.
// UpdateTextures ignores a record until TexturePass has registered it.
struct UiTexture::Shared {
    std::atomic<s32> count{1};
    TextureData data;
    bool registered = false;
};

namespace {

std::mutex g_texture_mutex;
// Owns every record; handles only count.
std::list<std::unique_ptr<UiTexture::Shared>> g_textures;

} // namespace

UiTexture::UiTexture(const UiTexture& other) : shared_(other.shared_) {
    if (shared_) {
        shared_->count.fetch_add(1);
    }
}

UiTexture::UiTexture(UiTexture&& other) noexcept : shared_(other.shared_) {
    // The count moves along with the pointer; without this the other handle's destructor would
    // subtract it again.
    other.shared_ = nullptr;
}

UiTexture& UiTexture::operator=(const UiTexture& other) {
    if (this != &other) {
        // The copy adds its count before the move drops the old one, so assigning between two
        // handles of one record goes 2, 3, 2 and never touches 0.
        UiTexture copy(other);
        *this = std::move(copy);
    }
    return *this;
}

UiTexture& UiTexture::operator=(UiTexture&& other) noexcept {
    if (this != &other) {
        if (shared_) {
            shared_->count.fetch_sub(1);
        }
        shared_ = other.shared_;
        other.shared_ = nullptr;
    }
    return *this;
}

UiTexture::~UiTexture() {
    if (shared_) {
        shared_->count.fetch_sub(1);
    }
}

s32 UiTexture::Width() const {
    return shared_ ? shared_->data.width : 0;
}

s32 UiTexture::Height() const {
    return shared_ ? shared_->data.height : 0;
}

const TextureData* UiTexture::Data() const {
    return shared_ ? &shared_->data : nullptr;
}

bool UiTexture::Ready() const {
    // UpdateTextures sets Ok whatever Create did, so a record whose backend_id stayed 0 is still
    // not ready.
    return shared_ && shared_->data.status == TextureStatus::Ok && shared_->data.backend_id != 0;
}

void* UiTexture::TextureId() const {
    return Ready() ? reinterpret_cast<void*>(static_cast<uintptr_t>(shared_->data.backend_id)) : nullptr;
}

UiTexture UiTexture::Load(const u8* bytes, size_t size, s32 max_edge) {
    std::optional<RgbaImage> image = DecodeImage(bytes, size);
    if (!image) {
        return {};
    }
    auto shared = std::make_unique<Shared>();
    const ImageSize fit = FitToEdge(image->width, image->height, max_edge);
    if (fit.width != image->width || fit.height != image->height) {
        *image = Downscale(*image, fit.width, fit.height);
    }
    shared->data.width = image->width;
    shared->data.height = image->height;
    shared->data.pixels = std::move(image->pixels);
    shared->data.status = TextureStatus::WantCreate;
    // Taken before the move into the list. The list owns the record through a pointer, so this
    // address holds until the record is erased.
    Shared* raw = shared.get();
    {
        std::lock_guard lock(g_texture_mutex);
        g_textures.push_back(std::move(shared));
    }
    return UiTexture(raw);
}

UiTexture UiTexture::LoadFile(const std::filesystem::path& path) {
    // Only regular files: a FIFO or device is refused at once, never waited on.
    const std::vector<u8> bytes = Host::ReadWholeFile(path);
    return Load(bytes.data(), bytes.size(), 0);
}

// A count of 0 is final, since new handles are copied from existing ones; a dropped record
// therefore only moves forward. One already in WantDestroy is left alone until UpdateTextures has
// run. A registered record dropped before its creation also becomes WantDestroy, so the backend's
// Destroy can meet a backend_id of 0.
void TexturePass() {
    std::lock_guard lock(g_texture_mutex);
    for (auto it = g_textures.begin(); it != g_textures.end();) {
        UiTexture::Shared& rec = **it;
        const bool held = rec.count.load() > 0;
        bool free = false;
        if (!rec.registered) {
            if (held) {
                rec.registered = true;
            } else {
                free = true; // never reached the GPU
            }
        } else if (!held) {
            if (rec.data.status == TextureStatus::Destroyed) {
                free = true;
            } else if (rec.data.status != TextureStatus::WantDestroy) {
                rec.data.status = TextureStatus::WantDestroy;
            }
        }
        it = free ? g_textures.erase(it) : std::next(it);
    }
}

void UpdateTextures(TextureBackend& backend) {
    std::lock_guard lock(g_texture_mutex);
    for (auto& rec : g_textures) {
        if (!rec->registered) {
            continue;
        }
        switch (rec->data.status) {
        case TextureStatus::WantCreate:
            backend.Create(rec->data);
            rec->data.status = TextureStatus::Ok;
            break;
        case TextureStatus::WantDestroy:
            // Destroy still needs backend_id, so it is cleared only afterwards.
            backend.Destroy(rec->data);
            rec->data.status = TextureStatus::Destroyed;
            rec->data.backend_id = 0;
            break;
        case TextureStatus::Ok:
        case TextureStatus::Destroyed:
            break;
        }
    }
}

void ForgetTextureImages() {
    std::lock_guard lock(g_texture_mutex);
    for (auto& rec : g_textures) {
        // Images still in use are made again by the next UpdateTextures. Those waiting for
        // destruction are already gone, so they skip the backend and the next TexturePass frees
        // them.
        if (rec->data.status == TextureStatus::Ok) {
            rec->data.status = TextureStatus::WantCreate;
        } else if (rec->data.status == TextureStatus::WantDestroy) {
            rec->data.status = TextureStatus::Destroyed;
        }
        rec->data.backend_id = 0;
    }
}

bool TextureReleaseWaiting() {
    std::lock_guard lock(g_texture_mutex);
    return std::any_of(g_textures.begin(), g_textures.end(),
                       [](const auto& rec) { return rec->registered && rec->count.load() == 0; });
}

TextureListStats TextureStatsForTest() {
    std::lock_guard lock(g_texture_mutex);
    TextureListStats stats;
    for (const auto& rec : g_textures) {
        ++stats.records;
        stats.registered += rec->registered ? 1 : 0;
    }
    return stats;
}

// Erases records whatever their count, so tests must drop their handles first: a later destructor
// would write to a freed record.
void ResetTexturesForTest() {
    std::lock_guard lock(g_texture_mutex);
    g_textures.clear();
}

} // namespace Zeph::Overlay
