/*
 * Brings the prompts in the running game into line with the variant that ChooseVariant picks.
 * UpdateLivePrompts compares the variant, the target generation and the binding generation with
 * those of its last pass and returns at once if nothing changed. Otherwise it writes the start
 * button character, the mesh parts and the texts straight into game memory. Texture images are
 * only collected as jobs during that work and go through the game's own update routine at the end.
 * Each texture also remembers what was last applied to it, so a new pass queues only those that
 * differ.
 */
#include "game/prompts/live/live_update.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <limits>

#include "game/patches/game_memory.h"
#include "game/patches/hooks.h"
#include "orbis/core/memory/guest_access.h"
#include "orbis/core/memory/code_write.h"
#include "orbis/core/memory/memory_manager.h"

namespace Zeph::PromptModels {

namespace {

// The state the last pass was made for. ChooseVariant returns only Native, Xbox or Keyboard, so a
// key still holding kUnknownVariant lets the first pass run.
struct UpdateKey {
    u32 variant = kUnknownVariant;
    u32 targets = kUnknownVariant;
    u32 bindings = kUnknownVariant;
    bool operator==(const UpdateKey&) const = default;
};
UpdateKey g_key;

bool Readable(u64 address, u64 size) { return Core::GuestReadable(reinterpret_cast<const void*>(address), size); }

void UpdateStartButton(PromptVariant variant) {
    const PromptState& s = State();
    if (!s.ready || !StartButtonTextFound) {
        return;
    }
    const u8 wanted = variant == Native ? 'S' : '!';
    const u64 at = Patches::GameBase + kStartButtonText;
    // The byte is compared first, so the code write happens only when the character really
    // changes.
    if (Patches::Field<u8>(at, 0) != wanted) {
        // The text lies in the executable's read-only data.
        Core::WriteGuestCode(at, &wanted, 1);
    }
}

// Overwrites the native vertices and their 16-byte block in place with those of the variant, so
// the native addresses stay in use. A part with no recorded mesh for the variant gets its saved
// native bytes back.
void UpdateMeshPart(const PromptMeshPart& part, PromptVariant variant) {
    const u64 vertex_bytes = 12 * u64{part.vertexCount};
    if (variant != Native) {
        const int index = variant == Xbox ? 0 : 1;
        const u64 source_vertices = part.variantVertices[index];
        const u64 source_block = part.variantBlocks[index];
        if (source_vertices != 0 && source_block != 0) {
            if (!Readable(source_vertices, vertex_bytes) || !Readable(source_block, 16)) {
                return;
            }
            // The signed value at offset 8 is relative to the block's own address and must be
            // recomputed for the new place. A source block at 0x5000 holding 0x200 means 0x5200;
            // seen from a native block at 0x3000 that is 0x2200.
            const s64 target = static_cast<s64>(
                source_block + static_cast<u64>(s64{Patches::Field<s32>(source_block, 8)}) - part.nativeBlock);
            // The rebased offset has to fit in 32 signed bits; if the two places are too far
            // apart, the part is left as it is.
            if (target < std::numeric_limits<s32>::min() || target > std::numeric_limits<s32>::max()) {
                return;
            }
            u8 block[16];
            std::memcpy(block, reinterpret_cast<const void*>(source_block), 16);
            const s32 rebased = static_cast<s32>(target);
            std::memcpy(block + 8, &rebased, 4);
            WriteGameBytes(part.nativeVertices, reinterpret_cast<const void*>(source_vertices), vertex_bytes);
            WriteGameBytes(part.nativeBlock, block, 16);
            return;
        }
    }
    // nativeCopy holds the vertices, 12 bytes each, directly followed by the 16 bytes of the
    // block.
    WriteGameBytes(part.nativeVertices, part.nativeCopy.data(), vertex_bytes);
    WriteGameBytes(part.nativeBlock, part.nativeCopy.data() + vertex_bytes, 16);
}

void QueueTextures(PromptVariant variant, u32 bindings, std::vector<TextureJob>& jobs) {
    for (PromptTexture& t : State().textures) {
        if (t.instances.empty()) {
            continue;
        }
        TextureJob job{t.width, t.height, t.mipCount, t.instances, {}};
        // A texture without regions has no place for a key label, so even for Keyboard it takes
        // the branch below and gets its base image.
        if (variant == Keyboard && !t.regions.empty()) {
            if (t.appliedVariant == Keyboard && t.appliedBindingGeneration == bindings) {
                continue;
            }
            job.image = MakeKeyboardImage(t);
            // A failed image is dropped before the applied fields change, so the texture still
            // counts as out of date on the next pass.
            if (job.image.size() != t.baseImage.size()) {
                continue;
            }
        } else {
            if (t.appliedVariant == variant) {
                continue;
            }
            job.image = variant == Xbox && !t.xboxImage.empty() ? t.xboxImage : t.baseImage;
        }
        t.appliedVariant = variant;
        t.appliedBindingGeneration = variant == Keyboard ? bindings : 0;
        jobs.push_back(std::move(job));
    }
}

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

std::string KeyLabel(std::string_view action) {
    const BuilderLinks& b = Builder();
    return b.key_label ? b.key_label(action) : std::string{};
}

void UpdateTexts(PromptVariant variant) {
    const BuilderLinks& b = Builder();
    for (const PromptText& text : State().texts) {
        if (text.textObject == 0) {
            continue;
        }
        std::array<char, 60> bytes{};
        f32 scale = text.savedScale;
        if (variant == Native) {
            bytes = text.savedText;
        } else {
            const std::string label = variant == Xbox ? text.xboxLabel : Upper(KeyLabel(text.bindingName));
            // At most 59 of the 60 bytes are filled, which leaves a terminating zero even after a
            // longer label is cut.
            std::memcpy(bytes.data(), label.data(), std::min<size_t>(label.size(), 59));
            if (variant == Keyboard && b.label_text_width) {
                const std::optional<double> label_width = b.label_text_width(label);
                const std::optional<double> native_width = b.label_text_width(text.savedText.data());
                if (label_width && native_width && *label_width > 0) {
                    // A key label may be up to 1.6 times as wide as the native text before it is
                    // shrunk, and it is never enlarged. With a native width of 10, a label of 32
                    // gets 16 / 32, half the saved scale, while one of 12 keeps the full scale.
                    scale = text.savedScale * static_cast<f32>(std::min(1.6 * *native_width / *label_width, 1.0));
                }
            }
        }
        // The 60 text bytes end exactly at 0x590, where the scale begins, so a longer buffer would
        // overwrite it.
        WriteGameBytes(text.textObject + 0x554, bytes.data(), bytes.size());
        WriteGameBytes(text.textObject + 0x590, &scale, 4);
    }
}

// Whether the game object is still a recorded copy of a prompt texture or atlas.
bool StillRecorded(u64 instance) {
    const PromptState& s = State();
    const auto holds = [instance](const std::vector<u64>& list) {
        return std::find(list.begin(), list.end(), instance) != list.end();
    };
    return std::any_of(s.textures.begin(), s.textures.end(),
                       [&](const PromptTexture& t) { return holds(t.instances); }) ||
           std::any_of(s.relabelTextures.begin(), s.relabelTextures.end(),
                       [&](const RelabelTexture& r) { return holds(r.instances); });
}

} // namespace

PromptVariant ChooseVariant() {
    const PromptInputs& in = Inputs();
    // A missing setting counts as 0, which like any value other than 1 to 3 leaves the choice to
    // the last input device.
    const s32 style = in.prompt_style != nullptr ? in.prompt_style->load(std::memory_order_relaxed) : 0;
    switch (style) {
    case 1:
        return Native;
    case 2:
        return Xbox;
    case 3:
        return Keyboard;
    default:
        break;
    }
    if (in.last_input_gamepad != nullptr && in.last_input_gamepad->load(std::memory_order_relaxed)) {
        // A PlayStation pad keeps the native prompts. If the kind of pad is not known, the Xbox
        // prompts are used.
        return in.gamepad_playstation != nullptr && in.gamepad_playstation->load() ? Native : Xbox;
    }
    return Keyboard;
}

// Returns true also when the bytes were already equal, and false only for a zero or unreadable
// address. Equal bytes cause neither a write nor a NoteHostWrite, which otherwise comes before the
// copy.
bool WriteGameBytes(u64 address, const void* bytes, u64 size) {
    if (address == 0 || !Readable(address, size)) {
        return false;
    }
    if (std::memcmp(reinterpret_cast<const void*>(address), bytes, size) != 0) {
        Core::NoteHostWrite(address, size);
        std::memcpy(reinterpret_cast<void*>(address), bytes, size);
    }
    return true;
}

void ApplyTextureImage(u32 width, u32 height, u32 mips, const std::vector<u64>& instances,
                       const std::vector<u8>& image) {
    using Update = void (*)(u64 texture, const u8* texels);
    const auto update = reinterpret_cast<Update>(Patches::GameBase + kTextureUpdateRoutine);
    for (const u64 texture : instances) {
        // The update routine gets only a pointer to the texels and no size, so the texture's own
        // width, height and mip count must match those the image was made for.
        if (!Readable(texture, 0x80) || Patches::Field<u16>(texture, 0x1C) != width ||
            Patches::Field<u16>(texture, 0x1E) != height || Patches::Field<u16>(texture, 0x22) != mips) {
            continue;
        }
        const u64 surface = Patches::Field<u64>(texture, 0x78);
        if (surface != 0 && Readable(surface, 0x2C)) {
            if (const u64 texels = Patches::Field<u64>(surface, 0x20); texels != 0) {
                // The noted range covers the largest of the image, the size stored in the surface
                // and 4096 bytes: 2048 and 3000 still give 4096.
                const u64 size = std::max<u64>({4096, image.size(), Patches::Field<u32>(surface, 0x28)});
                Core::NoteHostWrite(texels, size);
            }
        }
        update(texture, image.data());
    }
}

void UpdateLivePrompts() {
    PromptState& s = State();
    const PromptVariant variant = ChooseVariant();
    // Read before the work starts: if the generation moves on during the pass, the stored key is
    // already out of date and the next call runs again.
    const u32 targets = s.promptTargetGeneration.load();
    const PromptInputs& in = Inputs();
    // Bindings count only for Keyboard, so rebinding a key while another variant is shown does not
    // start a pass.
    const u32 bindings =
        variant == Keyboard && in.binding_generation != nullptr ? in.binding_generation->load() : 0;
    const UpdateKey key{variant, targets, bindings};
    if (key == g_key) {
        return;
    }
    std::vector<TextureJob> jobs;
    PromptLock lock;
    s.variant.store(variant, std::memory_order_relaxed);
    UpdateStartButton(variant);
    for (const auto& [name, group] : s.meshGroups) {
        for (const PromptMeshPart& part : group.parts) {
            UpdateMeshPart(part, variant);
        }
    }
    QueueTextures(variant, bindings, jobs);
    std::array<std::string, 4> labels;
    // For the other variants the labels stay empty, and UpdateRelabelTextures does not read them
    // then.
    if (variant == Keyboard) {
        for (size_t i = 0; i < 4; ++i) {
            labels[i] = KeyLabel(kFaceButtonActions[i]);
        }
    }
    UpdateRelabelTextures(variant, bindings, labels, jobs);
    UpdateTexts(variant);
    if (s.ready) {
        s.labelsChanged.store(true);
    }
    g_key = key;
    // The game's routine may reach the detours, which take the lock: it runs without it, and only
    // on copies the game still holds.
    for (const TextureJob& job : jobs) {
        // Instances are uploaded one at a time so that each is looked up again right before its
        // own update; one no longer recorded since the job was queued is skipped.
        for (const u64 instance : job.instances) {
            lock.Relock();
            const bool recorded = StillRecorded(instance);
            lock.Unlock();
            if (recorded) {
                ApplyTextureImage(job.width, job.height, job.mips, {instance}, job.image);
            }
        }
    }
}

// Makes the next UpdateLivePrompts run a full pass. What is recorded as applied in the textures
// stays, so images already in place are not queued again.
void ResetLiveUpdateForTest() { g_key = {}; }

} // namespace Zeph::PromptModels
