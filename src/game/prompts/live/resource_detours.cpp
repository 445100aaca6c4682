/*
 * Follows the game's resources as they load, get used and go away, and keeps the addresses of
 * prompt textures, meshes, scripts and text objects in the tables of State(). A record enters at
 * OnResourceLoaded, which adjusts a few records by name, registers the record with the game and
 * hands the resulting address to Record, which sorts it by name. The tables are changed under
 * PromptLock; ScalePromptGlyph takes no lock and reads only atomics from the state. A native mesh
 * group has to be recorded before its variants, and a script before the text made from it.
 * OnResourceReleased forgets an address before the game's own release runs.
 */
#include "game/prompts/live/resource_detours.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <string_view>

#include "game/patches/game_memory.h"
#include "game/patches/hooks.h"
#include "game/prompts/block_codec.h"
#include "game/prompts/live/load_fixes.h"
#include "orbis/common/log.h"
#include "orbis/core/memory/guest_access.h"

namespace Zeph::PromptModels {

namespace {

// The name field covers bytes 8 to 63 and may fill all 56 bytes without a closing zero. The view
// points into the header, so it must not outlive that memory.
std::string_view RecordName(const u8* header) {
    const char* name = reinterpret_cast<const char*>(header + 8);
    return {name, strnlen(name, 56)};
}

// The mesh resource's entries, each checked to lie inside [resource, resource + T).
bool WalkLayout(u64 r, const std::function<void(u64 entry)>& visit) {
    // The length sits at offset 4, so the fixed 24-byte head is checked first and then the whole
    // span; everything later is tested against t alone.
    if (!Core::GuestReadable(reinterpret_cast<const void*>(r), 24)) {
        return false;
    }
    const u64 t = Patches::Field<u32>(r, 4);
    if (!Core::GuestReadable(reinterpret_cast<const void*>(r), t)) {
        return false;
    }
    // [offset, offset + len) of the resource.
    const auto inside = [t](u64 offset, u64 len) { return offset <= t && len <= t - offset; };
    const u16 c = Patches::Field<u16>(r, 8);
    if (!inside(24, 4 * u64{c})) {
        return c == 0 && t >= 24;
    }
    for (u16 k = 0; k < c; ++k) {
        const u64 o = Patches::Field<u32>(r + 24 + 4 * k, 0);
        if (o >= t || !inside(o + 4, 4)) {
            return false;
        }
        // Bases differ by field: this offset counts from o although it is stored at o + 4, while
        // the list offset below counts from its own field at d + 16. ReadMesh walks the same
        // layout in a record's bytes.
        const u64 d = o + Patches::Field<u32>(r, o + 4);
        if (d >= t || !inside(d, 20)) {
            return false;
        }
        const u16 n = Patches::Field<u16>(r, d + 4);
        const u64 l = d + 16 + Patches::Field<u32>(r, d + 16);
        if (!inside(l, 4 * u64{n})) {
            return false;
        }
        for (u16 i = 0; i < n; ++i) {
            // Entry offsets are signed and count from their own slot: a slot at 200 holding -40
            // means an entry at 160, which fits if t is at least 220. The signed sum exposes a
            // negative position before the cast.
            const s64 rel = Patches::Field<s32>(r + l + 4 * i, 0);
            const s64 e = static_cast<s64>(l + 4 * i) + rel;
            if (e < 0 || !inside(static_cast<u64>(e), 60)) {
                return false;
            }
            const u64 entry = r + static_cast<u64>(e);
            // A loaded entry holds an absolute pointer to its own byte 32, where the record read
            // by ReadPart has the plain value 32.
            if (Patches::Field<u64>(entry, 24) != entry + 32 || Patches::Field<u16>(entry, 40) != 1) {
                return false;
            }
            // The u16 at 32 counts the 12-byte records reached through offset 52; offset 56 leads
            // to one 16-byte block. ReadPart reads the same two as the stream list and the segment
            // header.
            const u64 vertices = static_cast<u64>(e) + 52 + Patches::Field<u32>(entry, 52);
            const u64 block = static_cast<u64>(e) + 56 + Patches::Field<u32>(entry, 56);
            if (!inside(vertices, 12 * u64{Patches::Field<u16>(entry, 32)}) || !inside(block, 16)) {
                return false;
            }
            // Entries are visited as they pass, so a false result can follow calls already made.
            // Callers have to hold back or undo what they gathered.
            visit(entry);
        }
    }
    return true;
}

u64 EntryVertices(u64 e) { return e + 52 + Patches::Field<u32>(e, 52); }
u64 EntryBlock(u64 e) { return e + 56 + Patches::Field<u32>(e, 56); }

template <typename List>
bool Holds(const List& list, u64 value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A new copy shows the native look: the entry keeps a definite variant only while all agree.
void AppendInstance(std::vector<u64>& instances, u32& applied, u64 resource) {
    // For example, the first copy gives Native, but a second one added while the first shows
    // Keyboard gives kUnknownVariant.
    instances.push_back(resource);
    applied = instances.size() == 1 || applied == Native ? Native : kUnknownVariant;
    State().promptTargetGeneration.fetch_add(1);
}

// Keeps the mip chain as it was loaded, once per row. The DDS data starts at byte 76, so height,
// width, mip count and FourCC lie 12, 16, 28 and 84 bytes further, and the pixels follow the
// 128-byte DDS head at 204.
void CaptureNativePixels(RelabelTexture& row, const u8* payload, u32 size) {
    const u64 chain = MipChainSize(row.width, row.height, row.mipCount, row.formatClass == 1);
    // size < 204 has to be tested before size - 204 is formed, or the unsigned difference would
    // wrap and let a short payload through.
    if (!row.nativePixels.empty() || size < 204 || chain > size - 204 || std::memcmp(payload + 76, "DDS ", 4) != 0 ||
        Patches::Field<u32>(reinterpret_cast<u64>(payload) + 88, 0) != row.height ||
        Patches::Field<u32>(reinterpret_cast<u64>(payload) + 92, 0) != row.width ||
        Patches::Field<u32>(reinterpret_cast<u64>(payload) + 104, 0) != row.mipCount ||
        std::memcmp(payload + 160, row.formatClass == 1 ? "DXT5" : "DXT1", 4) != 0) {
        return;
    }
    row.nativePixels.assign(payload + 204, payload + 204 + chain);
}

// Only names already in meshGroups are taken, and the first copy holds the slot until it is
// released. An unexpected layout resets the group to resource 0, so variants are refused and a
// later load gets another try.
void RecordMeshGroup(std::string_view name, u64 result) {
    PromptState& s = State();
    const auto it = s.meshGroups.find(std::string(name));
    if (it == s.meshGroups.end() || it->second.resource != 0) {
        return;
    }
    std::vector<PromptMeshPart> parts;
    if (ReadNativeLayout(result, parts)) {
        it->second.resource = result;
        it->second.parts = std::move(parts);
    } else {
        it->second = {};
        Common::Log::WriteLine(fmt::format("Prompt models: unexpected layout of {}", name));
    }
    s.promptTargetGeneration.fetch_add(1);
}

void RecordMeshVariant(std::string_view name, u64 result) {
    PromptState& s = State();
    // The first four characters are swapped for the native prefix: " MX_5cef139e_0" looks up
    // "MG_5cef139e_0".
    const auto it = s.meshGroups.find("MG_" + std::string(name.substr(4)));
    if (it == s.meshGroups.end() || it->second.resource == 0) {
        return;
    }
    PromptMeshGroup& group = it->second;
    const int index = name[2] == 'X' ? 0 : 1;
    if (!group.parts.empty() && group.parts[0].variantVertices[index] != 0) {
        return;
    }
    size_t counter = 0;
    // A walk can succeed with too few or too many entries, so the count has to agree as well.
    if (MatchVariantLayout(result, group.parts, index, counter) && counter == group.parts.size()) {
        group.variantResources[index] = result;
        s.promptTargetGeneration.fetch_add(1);
        return;
    }
    // A failed walk may already have filled some parts. Zeroing them keeps half a variant from
    // being used and lets a later load pass the test on parts[0].
    for (PromptMeshPart& part : group.parts) {
        part.variantVertices[index] = 0;
        part.variantBlocks[index] = 0;
    }
    Common::Log::WriteLine(fmt::format("Prompt models: {} does not match its native mesh", name));
}

void Record(std::string_view name, u64 result) {
    PromptState& s = State();
    if (RelabelTexture* row = FindRelabelTexture(name)) {
        // A relabel texture is recorded only once its native pixels were captured, and at most
        // four copies are kept.
        if (!row->nativePixels.empty() && row->instances.size() <= 3 && !Holds(row->instances, result)) {
            AppendInstance(row->instances, row->appliedVariant, result);
        }
    } else if (!s.ready) {
        // Before the state is ready, textures are only parked by name; try_emplace keeps the first
        // address when a name repeats.
        if (name.starts_with("TX") && s.cachePath.empty() && s.pendingTextures.size() < kMaxPendingTextures) {
            s.pendingTextures.try_emplace(std::string(name), result);
        }
    } else if (name.starts_with("MG_")) {
        RecordMeshGroup(name, result);
    } else if (name.starts_with(" MX_") || name.starts_with(" MK_")) {
        RecordMeshVariant(name, result);
    } else if (name.starts_with("SCP_")) {
        // The loop goes on after a match because several texts may carry the same id; an entry
        // that has a script keeps it.
        for (PromptText& text : s.texts) {
            if (text.textId == name && text.scriptResource == 0) {
                text.scriptResource = result;
            }
        }
    } else if (name.starts_with("TX")) {
        PromptTexture* texture = FindPromptTexture(name);
        if (texture != nullptr && texture->instances.size() <= 3 && !Holds(texture->instances, result)) {
            AppendInstance(texture->instances, texture->appliedVariant, result);
        }
    }
}

struct GlyphScale {
    std::string_view name;
    f32 xbox;
    f32 keyboard;
};
// The factors multiply the scale the game returns, so 1.0 leaves it as it is. Names match without
// regard to case.
constexpr GlyphScale kGlyphScales[16] = {
    {"gocirclebutton", 1.0f, 1.1f}, {"gosquarebutton", 1.0f, 1.1f}, {"goxbutton", 1.0f, 1.1f},
    {"gotrianglebutton", 1.0f, 1.1f}, {"goupbutton", 1.0f, 1.1f},   {"godownbutton", 1.0f, 1.1f},
    {"goleftbutton", 1.0f, 1.1f},   {"gorightbutton", 1.0f, 1.1f},  {"gol3", 1.0f, 1.0f},
    {"gor3", 1.0f, 1.0f},           {"gol1button", 1.0f, 1.0f},     {"gol2button", 1.0f, 1.0f},
    {"gor1button", 1.0f, 1.0f},     {"gor2button", 1.0f, 1.0f},     {"gostartbutton", 1.15f, 1.43f},
    {"goselectbutton", 1.15f, 1.43f},
};

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    // The length test comes first because std::equal reads as many characters of b as a has. The
    // casts are needed because tolower is undefined for negative values other than EOF.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// A slot still 0 makes its detour skip the call into the game.
PromptRoutines& Routines() {
    static PromptRoutines routines;
    return routines;
}

bool ReadNativeLayout(u64 resource, std::vector<PromptMeshPart>& parts) {
    std::vector<PromptMeshPart> out;
    // Entries are gathered in out and handed over only after a complete walk, so a failure leaves
    // the caller's parts untouched. Each nativeCopy holds the records, then the block: 3 records
    // give 36 + 16 = 52 bytes.
    const bool ok = WalkLayout(resource, [&out](u64 e) {
        PromptMeshPart part;
        part.nativeVertices = EntryVertices(e);
        part.nativeBlock = EntryBlock(e);
        part.vertexCount = Patches::Field<u16>(e, 32);
        const auto* v = reinterpret_cast<const u8*>(part.nativeVertices);
        part.nativeCopy.assign(v, v + 12 * u64{part.vertexCount});
        const auto* b = reinterpret_cast<const u8*>(part.nativeBlock);
        part.nativeCopy.insert(part.nativeCopy.end(), b, b + 16);
        out.push_back(std::move(part));
    });
    if (ok) {
        parts = std::move(out);
    }
    return ok;
}

bool MatchVariantLayout(u64 resource, std::vector<PromptMeshPart>& parts, int index, size_t& counter) {
    return WalkLayout(resource, [&](u64 e) {
        // Entries pair with parts by position. One with a different count stores nothing but still
        // advances the counter, so the entries after it keep their places.
        if (counter < parts.size() && parts[counter].vertexCount == Patches::Field<u16>(e, 32)) {
            parts[counter].variantVertices[index] = EntryVertices(e);
            parts[counter].variantBlocks[index] = EntryBlock(e);
        }
        ++counter;
    });
}

u64 OnResourceLoaded(u8* header, u8* payload) {
    const std::string_view name = RecordName(header);
    const u32 size = Patches::Field<u32>(reinterpret_cast<u64>(header) + 4, 0);
    const u8* register_header = header;
    const u8* register_payload = payload;
    const bool may_matter = name.size() >= 5;
    // Nothing thrown here may reach the game's code: a fix that fails leaves the record as it is.
    try {
        if (name == "MG_5cef139e_0") {
            FixCircleMesh(payload, size);
        } else if (name == "MG_e681102c_0") {
            FixBumperMesh(payload, size);
        } else if (name == "MAT_minicircle_minigamecirclebutton") {
            PromptLock lock;
            RetargetCircleMaterial(payload, size);
        } else if (name.size() == 23 && name.starts_with("TX")) {
            // A full texture name such as "TX9D590CC8.27D5BB88.dds" has 23 characters. The pixels
            // are captured before registration, because Record looks for them afterwards.
            PromptLock lock;
            if (RelabelTexture* row = FindRelabelTexture(name)) {
                CaptureNativePixels(*row, payload, size);
            } else if (name == "TX9D590CC8.27D5BB88.dds" && ReplaceCircleTexture(header, payload, size)) {
                register_header = State().circleHeader.data();
                register_payload = State().circlePayload.data();
            }
        }
    } catch (const std::exception&) {
    }
    // The branch locks above have ended by now, so the game's handler runs without PromptLock
    // held.
    const u64 result = RegisterGameResource(register_header, register_payload);
    if (result == 0 || !may_matter) {
        return result;
    }
    PromptLock lock;
    try {
        // The name is read again from the header that was registered, which is the one in State()
        // when the circle texture was replaced.
        Record(RecordName(register_header), result);
    } catch (const std::exception&) {
        // A table that cannot grow records nothing; the game's registration stands.
    }
    return result;
}

void OnResourceReleased(u64 resource) {
    if (resource != 0) {
        PromptState& s = State();
        PromptLock lock;
        for (PromptTexture& t : s.textures) {
            std::erase(t.instances, resource);
        }
        for (RelabelTexture& row : s.relabelTextures) {
            // When the last copy goes, the captured pixels go too, which lets CaptureNativePixels
            // take them afresh at the next load.
            if (std::erase(row.instances, resource) != 0 && row.instances.empty()) {
                row.appliedVariant = kUnknownVariant;
                row.appliedBindingGeneration = 0;
                row.nativePixels = {};
                row.relabelledPixels = {};
            }
        }
        // The update must never write into a released group or copy from a released variant.
        for (auto& [name, group] : s.meshGroups) {
            if (group.resource == resource) {
                group = {};
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (group.variantResources[i] == resource) {
                    group.variantResources[i] = 0;
                    for (PromptMeshPart& part : group.parts) {
                        part.variantVertices[i] = 0;
                        part.variantBlocks[i] = 0;
                    }
                }
            }
        }
        for (PromptText& text : s.texts) {
            if (text.textObject == resource) {
                text.textObject = 0;
            }
            if (text.scriptResource == resource) {
                text.scriptResource = 0;
            }
        }
    }
    // The game's release comes last, after the lock has ended and the tables no longer hold the
    // address.
    if (const u64 game = Routines().released) {
        reinterpret_cast<void (*)(u64)>(game)(resource);
    }
}

void OnPromptTextCreated(u64 text, u64 source, u64 a2, u64 a3, u64 a4, u64 a5) {
    // The game's function runs first, because the text and scale saved below are read from the
    // object it fills.
    if (const u64 game = Routines().text_created) {
        reinterpret_cast<void (*)(u64, u64, u64, u64, u64, u64)>(game)(text, source, a2, a3, a4, a5);
    }
    if (text == 0 || source == 0) {
        return;
    }
    const u64 address = Patches::Field<u64>(source, 152) + Patches::Field<u32>(source, 164);
    PromptLock lock;
    PromptText* best = nullptr;
    for (PromptText& entry : State().texts) {
        // Picks the nearest script start at or below the address, at most 1023 bytes away. For
        // 0x10500, starts at 0x10200 and 0x10400 both qualify and 0x10400 wins; 0x10600 is
        // rejected because the unsigned difference wraps to a huge value.
        if (entry.scriptResource != 0 && address - entry.scriptResource <= 1023 &&
            (best == nullptr || entry.scriptResource > best->scriptResource)) {
            best = &entry;
        }
    }
    if (best == nullptr) {
        return;
    }
    best->textObject = text;
    // kTextBytes and kTextScale lie 60 bytes apart: 59 are copied and the last is set to zero, so
    // the saved text is terminated.
    std::memcpy(best->savedText.data(), reinterpret_cast<const void*>(text + kTextBytes), 59);
    best->savedText[59] = 0;
    best->savedScale = Patches::Field<f32>(text, kTextScale);
    State().promptTargetGeneration.fetch_add(1);
}

f32 ScalePromptGlyph(u64 first, u64 glyph, u64 a2, u64 a3, u64 a4, u64 a5) {
    f32 result = 1.0f;
    if (const u64 game = Routines().scale_glyph) {
        result = reinterpret_cast<f32 (*)(u64, u64, u64, u64, u64, u64)>(game)(first, glyph, a2, a3, a4, a5);
    }
    const PromptState& s = State();
    const u32 variant = s.variant.load(std::memory_order_relaxed);
    if (glyph == 0 || !s.swapReady.load(std::memory_order_acquire) || variant == Native) {
        return result;
    }
    const char* name = reinterpret_cast<const char*>(glyph + 16);
    const std::string_view text{name, strnlen(name, 64)};
    for (const GlyphScale& row : kGlyphScales) {
        if (SameIgnoringCase(text, row.name)) {
            // A game scale of 0.5 for "gostartbutton" becomes 0.715 with the keyboard variant, 0.5
            // * 1.43.
            return result * (variant == Keyboard ? row.keyboard : row.xbox);
        }
    }
    return result;
}

} // namespace Zeph::PromptModels
