/*
 * Gives prompt tests a fake game whose calls they can inspect. PromptGame resets the shared prompt
 * state, then puts a handler table and a texture routine into fake memory. Record::Load sets the
 * resource the handler will return and enters the live code through OnResourceLoaded; the handler
 * and the texture routine note their calls in global lists, which the next PromptGame clears.
 * WriteCache and ReadCache are a pair: a change to a field's size or order in one has to be made
 * in the other, because the reader walks the tables by fixed offsets.
 */
#pragma once
// The prompts' run-time side on fake game memory: the game's handler table with one test handler,
// its texture-update routine recording its calls, texture, text and mesh objects in the game's
// layouts, and a small prompt cache written and read in the cache file's layout.
#include <cstring>
#include <string>
#include <vector>

#include "game/hooks/fake_game.h"
#include "game/patches/hooks.h"
#include "game/prompts/live/live_update.h"
#include "game/prompts/live/prompt_state.h"
#include "game/prompts/live/resource_detours.h"
#include "game/prompts/wad.h"

namespace PromptLive {

using namespace Zeph::PromptModels;
using TestSupport::FakeGame;

// ---- the game's registration and texture update ----

struct Registration {
    // Both pointers are borrowed from whoever called the handler. They can be compared with a
    // Record's data() to see what got through, but are good for reading only as long as that
    // Record lives.
    const u8* header;
    const u8* payload;
};
inline std::vector<Registration> g_registered;
// Record::Load sets this just before each load, so the handler can hand back an object the test
// has already built.
inline u64 g_next_resource = 0;
// Live code gets here through slot 80 of the table built in PromptGame, so the signature has to
// stay in step with that indirect call; the compiler can't check it across the cast.
inline u64 GameHandler(u64, const u8* header, const u8* payload) {
    g_registered.push_back({header, payload});
    return g_next_resource;
}

// One byte is enough to tell the images of FixtureTextures apart: for texture 3, a first byte of
// 0x03 means the base image and 0x83 the Xbox image.
struct TextureUpdate {
    u64 texture;
    u8 first;
};
inline std::vector<TextureUpdate> g_updates;
inline u64 g_release_inside_update = 0; // the routine releases this resource while it runs
inline void GameTextureUpdate(u64 texture, const u8* texels) {
    g_updates.push_back({texture, texels[0]});
    if (const u64 r = g_release_inside_update) {
        // Cleared before the call, so that an update started from inside the release doesn't
        // release the same resource again.
        g_release_inside_update = 0;
        OnResourceReleased(r);
    }
}

// A record header and its payload as the game's load buffer holds them.
struct Record {
    std::vector<u8> header = std::vector<u8>(64, 0);
    std::vector<u8> payload;
    // The header is 64 bytes: kind at 0, payload size at 4, name from 8. A name of 56 characters
    // or more fills the field to its end and leaves no terminating zero. The size is read from the
    // payload member, because bytes has been moved from by then.
    Record(std::string_view name, std::vector<u8> bytes, u32 kind = kWadTexture) : payload(std::move(bytes)) {
        std::memcpy(header.data(), &kind, 4);
        const u32 size = static_cast<u32>(payload.size());
        std::memcpy(header.data() + 4, &size, 4);
        std::memcpy(header.data() + 8, name.data(), std::min<size_t>(name.size(), 56));
    }
    u64 Load(u64 resource) {
        // Has to come before OnResourceLoaded, since the handler may run inside that call and
        // returns whatever is stored here.
        g_next_resource = resource;
        return OnResourceLoaded(header.data(), payload.data());
    }
};

// A texture record's payload: the game's 76-byte header, then a DDS file of the chain.
inline std::vector<u8> TexturePayload(std::string_view name, u32 width, u32 height, u32 mips, const char* code,
                                      const std::vector<u8>& chain) {
    // 204 is the game's 76 bytes plus 128 for the DDS magic and header. DDS offsets therefore
    // shift by 76: height 12 becomes 88, width 16 becomes 92, the mip count 28 becomes 104 and the
    // four-character code 84 becomes 160. DDS fields not written below stay zero.
    std::vector<u8> p(204 + chain.size(), 0);
    p[0] = 1; // the handler's table index
    // At most 23 characters are copied from offset 4, so byte 27 stays zero and ends even a cut
    // name.
    std::memcpy(p.data() + 4, name.data(), std::min<size_t>(name.size(), 23));
    std::memcpy(p.data() + 76, "DDS ", 4);
    std::memcpy(p.data() + 88, &height, 4);
    std::memcpy(p.data() + 92, &width, 4);
    std::memcpy(p.data() + 104, &mips, 4);
    std::memcpy(p.data() + 160, code, 4);
    std::copy(chain.begin(), chain.end(), p.begin() + 204);
    return p;
}

class PromptGame {
public:
    // Everything reset here outlives a single test, so it is cleared before the fake objects are
    // built. Builder() is emptied too, which means a test has to install its cache functions after
    // constructing this object.
    PromptGame() {
        ResetPromptStateForTest();
        ResetLiveUpdateForTest();
        Builder() = {};
        Inputs() = {};
        Routines() = {};
        StartButtonTextFound = false;
        g_registered.clear();
        g_updates.clear();
        g_release_inside_update = 0;
        const u64 vtable = game.Object(128);
        FakeGame::Put<u64>(vtable, 80, reinterpret_cast<u64>(&GameHandler));
        const u64 handler = game.Object(16);
        FakeGame::Put<u64>(handler, 0, vtable);
        game.At<u64>(kHandlerTable + 8) = handler; // payloads starting with byte 1
        game.Routine(kTextureUpdateRoutine, reinterpret_cast<const void*>(&GameTextureUpdate));
    }
    // The body runs before the game member is destroyed, so state that refers to fake objects is
    // dropped while their memory still exists. Emptying Builder() also drops callbacks that
    // captured a finished test.
    ~PromptGame() {
        ResetPromptStateForTest();
        Builder() = {};
        Inputs() = {};
    }

    u64 Object(u64 size) { return game.Object(size); }

    // A game texture object of these dimensions without a surface.
    u64 Texture(u16 width, u16 height, u16 mips) {
        const u64 t = game.Object(0x80);
        FakeGame::Put<u16>(t, 0x1C, width);
        FakeGame::Put<u16>(t, 0x1E, height);
        FakeGame::Put<u16>(t, 0x22, mips);
        return t;
    }

    // A game mesh resource with one entry per vertex count, vertices filled with `fill`.
    struct MeshResource {
        // vertices and blocks hold absolute addresses, one of each per entry of counts and in the
        // same order, so a test can look straight at the bytes.
        u64 address;
        std::vector<u64> vertices;
        std::vector<u64> blocks;
    };
    // Lays out the offset list, the 64-byte entries, then for each entry its vertices at 12 bytes
    // each followed by a 16-byte block. For counts {3} the entry is at 96, the vertices at 160,
    // the block at 196, and the data ends at 212 within a size of 224.
    MeshResource Mesh(const std::vector<u16>& counts, u8 fill) {
        // The 96 covers the 80 bytes before the offset list plus up to 15 bytes of padding before
        // the first entry, so the data written below can't run past the object.
        u64 size = 96 + 4 * counts.size() + 64 * counts.size() + 16 * counts.size();
        for (const u16 c : counts) {
            size += 12 * u64{c};
        }
        size = (size + 15) & ~u64{15};
        const u64 r = game.Object(size);
        MeshResource out{r, {}, {}};
        FakeGame::Put<u32>(r, 4, static_cast<u32>(size));
        FakeGame::Put<u16>(r, 8, 1);
        FakeGame::Put<u32>(r, 24, 32);      // the sub-record at 32
        FakeGame::Put<u32>(r, 36, 16);      // its descriptor at 48
        FakeGame::Put<u16>(r, 52, static_cast<u16>(counts.size()));
        FakeGame::Put<u32>(r, 64, 16);      // the entry list at 80
        u64 entry = (80 + 4 * counts.size() + 15) & ~u64{15};
        u64 data = entry + 64 * counts.size();
        for (size_t i = 0; i < counts.size(); ++i, entry += 64) {
            const u64 e = r + entry;
            // Each list element is relative to its own position: for a single entry at 96, the
            // element at 80 holds 16.
            FakeGame::Put<s32>(r, 80 + 4 * i, static_cast<s32>(entry - (80 + 4 * i)));
            // Unlike the offsets around it, this one is an absolute address.
            FakeGame::Put<u64>(e, 24, e + 32);
            FakeGame::Put<u16>(e, 32, counts[i]);
            FakeGame::Put<u16>(e, 40, 1);
            // Counted from the field itself. With the entry at 96 and vertices at 160, the field
            // is at 148 and holds 12; the block's field at 152 holds 44.
            FakeGame::Put<u32>(e, 52, static_cast<u32>(r + data - (e + 52)));
            std::memset(reinterpret_cast<void*>(r + data), fill, 12 * u64{counts[i]});
            out.vertices.push_back(r + data);
            data += 12 * u64{counts[i]};
            FakeGame::Put<u32>(e, 56, static_cast<u32>(r + data - (e + 56)));
            std::memset(reinterpret_cast<void*>(r + data), fill, 16);
            // Overwrites four of the filled bytes with a number that follows fill, for example 32
            // for fill 2, so blocks made with different fills differ here as well.
            FakeGame::Put<s32>(r + data, 8, static_cast<s32>(fill) * 16);
            out.blocks.push_back(r + data);
            data += 16;
        }
        return out;
    }

    FakeGame game;
};

// ---- the cache file ----

inline void Put32(std::vector<u8>& out, u32 v) {
    // Copies the bytes in host order, which matches the plain memcpy in Get32.
    const u8* b = reinterpret_cast<const u8*>(&v);
    out.insert(out.end(), b, b + 4);
}
inline void PutText(std::vector<u8>& out, std::string_view text, size_t field) {
    const size_t at = out.size();
    // The zero fill pads short text, and longer text is cut to the field. The pointer is taken
    // after the resize because growing the vector may move its storage.
    out.resize(at + field, 0);
    std::memcpy(out.data() + at, text.data(), std::min(text.size(), field));
}
// Does no range check, so the caller has to know that four bytes exist at this position.
inline u32 Get32(std::span<const u8> in, u64 at) {
    u32 v;
    std::memcpy(&v, in.data() + at, 4);
    return v;
}
inline std::string GetText(std::span<const u8> in, u64 at, size_t field) {
    const char* p = reinterpret_cast<const char*>(in.data() + at);
    // strnlen stops at the field's end, so text that fills its field without a terminating zero is
    // still read correctly.
    return {p, strnlen(p, field)};
}

// Twenty 4 × 4 one-level BC1 textures "TXFIXTURE.<i>.dds" (texture 0 has a region "cross"), the
// two texts, and 51 mesh records over 27 groups "MG_<g>_0".
inline std::vector<PromptTexture> FixtureTextures() {
    std::vector<PromptTexture> out;
    for (u32 i = 0; i < 20; ++i) {
        PromptTexture t;
        t.name = "TXFIXTURE." + std::to_string(i) + ".dds";
        t.width = t.height = 4;
        t.mipCount = 1;
        // Eight bytes are one BC1 block, a whole 4 × 4 image. The fill values run from 0 to 19
        // here and from 0x80 to 0x93 below, so no two images are equal.
        t.baseImage.assign(8, static_cast<u8>(i));
        t.xboxImage.assign(8, static_cast<u8>(0x80 + i));
        if (i == 0) {
            t.regions.push_back({"cross", 0, 0, 4, 4, false});
        }
        out.push_back(std::move(t));
    }
    return out;
}

// Writes the source, then the prompt record, then the mesh records. Inside the prompt record come
// 24 bytes of header, 64 bytes per texture plus 28 per region, 64 per text, and last the images.
// Only the base image's size is stored, so both images of a texture must be equally long.
inline std::vector<u8> WriteCache(std::span<const u8> source, const std::vector<PromptTexture>& textures) {
    std::vector<u8> payload;
    payload.insert(payload.end(), {'Z', 'P', 'P', 'M'});
    for (const u32 v : {8u, 0x070707u, 0xD3D9DBu, static_cast<u32>(textures.size()), 2u}) {
        Put32(payload, v);
    }
    // Image offsets are unknown until the tables are complete, so zeros are written first and
    // filled in later. Positions are kept instead of pointers because payload moves as it grows.
    std::vector<std::pair<size_t, const std::vector<u8>*>> places;
    for (const PromptTexture& t : textures) {
        PutText(payload, t.name, 32);
        for (const u32 v : {t.width, t.height, t.mipCount, static_cast<u32>(t.baseImage.size())}) {
            Put32(payload, v);
        }
        places.push_back({payload.size(), &t.baseImage});
        Put32(payload, 0);
        places.push_back({payload.size(), &t.xboxImage});
        Put32(payload, 0);
        Put32(payload, static_cast<u32>(t.regions.size()));
        Put32(payload, t.flags);
        for (const PromptRegion& r : t.regions) {
            PutText(payload, r.name, 16);
            for (const u16 e : {r.x0, r.y0, r.x1, r.y1}) {
                payload.insert(payload.end(), {static_cast<u8>(e), static_cast<u8>(e >> 8)});
            }
            Put32(payload, r.flag ? 1 : 0);
        }
    }
    for (const auto& [id, label, binding] : {std::tuple{"SCP_L3Text", "LS", "l3"}, {"SCP_RL3Text", "RS", "r3"}}) {
        PutText(payload, id, 32);
        PutText(payload, label, 16);
        PutText(payload, binding, 16);
    }
    // Images start at multiples of 16. The fixture's tables take 24 + 1280 + 28 + 128 = 1460
    // bytes, so the first image is at 1472 and the next at 1488.
    payload.resize((payload.size() + 15) & ~size_t{15}, 0);
    for (const auto& [at, image] : places) {
        const u32 offset = static_cast<u32>(payload.size());
        std::memcpy(payload.data() + at, &offset, 4);
        payload.insert(payload.end(), image->begin(), image->end());
        payload.resize((payload.size() + 15) & ~size_t{15}, 0);
    }
    std::vector<u8> out(source.begin(), source.end());
    AppendRecord(out, kWadPromptVariants, "ZP_PROMPTS", 10, payload.data(), static_cast<u32>(payload.size()));
    const u8 mesh[16] = {1};
    for (int g = 0; g < 27; ++g) {
        for (const char* prefix : {" MX_", " MK_"}) {
            // Groups 24 to 26 get only the second prefix, which makes 2 × 27 − 3 = 51 records.
            // Index 2 is the letter after the leading space and the M.
            if (g >= 24 && prefix[2] == 'X') {
                continue;
            }
            const std::string name = prefix + std::to_string(1000 + g) + "_0";
            AppendRecord(out, kWadMesh, name.data(), name.size(), mesh, 16);
        }
    }
    return out;
}

// Reads a cache written as above: the record behind the source, its tables and 51 mesh records.
inline bool ReadCache(std::span<const u8> file, u64 s, LoadedPromptCache& out) {
    // s is the source's length, where the prompt record begins; the bytes before it are not
    // examined here. The size test comes first so that the reads after it stay inside the file.
    if (file.size() < s + 64 || Get32(file, s) != kWadPromptVariants || GetText(file, s + 8, 56) != "ZP_PROMPTS") {
        return false;
    }
    const u64 p = Get32(file, s + 4);
    if (s + 64 + p > file.size()) {
        return false;
    }
    const std::span<const u8> pl = file.subspan(s + 64, p);
    // The counts must be exactly 20 and 2, because the loops below use those numbers and not the
    // stored ones.
    if (GetText(pl, 0, 4) != "ZPPM" || Get32(pl, 4) != 8 || Get32(pl, 16) != 20 || Get32(pl, 20) != 2) {
        return false;
    }
    out.labelColours = {Get32(pl, 8), Get32(pl, 12)};
    u64 at = 24;
    for (int i = 0; i < 20; ++i) {
        PromptTexture t;
        t.name = GetText(pl, at, 32);
        t.width = Get32(pl, at + 32);
        t.height = Get32(pl, at + 36);
        t.mipCount = Get32(pl, at + 40);
        const u32 size = Get32(pl, at + 44);
        const u32 base = Get32(pl, at + 48);
        const u32 xbox = Get32(pl, at + 52);
        const u32 regions = Get32(pl, at + 56);
        t.flags = Get32(pl, at + 60);
        t.baseImage.assign(pl.begin() + base, pl.begin() + base + size);
        t.xboxImage.assign(pl.begin() + xbox, pl.begin() + xbox + size);
        at += 64;
        // Regions follow their own texture's entry, so at has to move past them before the next
        // texture is read.
        for (u32 r = 0; r < regions; ++r, at += 28) {
            PromptRegion region;
            region.name = GetText(pl, at, 16);
            std::memcpy(&region.x0, pl.data() + at + 16, 2);
            std::memcpy(&region.y0, pl.data() + at + 18, 2);
            std::memcpy(&region.x1, pl.data() + at + 20, 2);
            std::memcpy(&region.y1, pl.data() + at + 22, 2);
            region.flag = (Get32(pl, at + 24) & 1) != 0;
            t.regions.push_back(std::move(region));
        }
        out.textures.push_back(std::move(t));
    }
    for (int i = 0; i < 2; ++i, at += 64) {
        PromptText text;
        text.textId = GetText(pl, at, 32);
        text.xboxLabel = GetText(pl, at + 32, 16);
        text.bindingName = GetText(pl, at + 48, 16);
        out.texts.push_back(std::move(text));
    }
    u64 pos = (s + 64 + p + 15) & ~u64{15};
    for (int i = 0; i < 51; ++i) {
        if (pos + 64 > file.size()) {
            return false;
        }
        // Dropping the four-character prefix brings both kinds of record to one group: "
        // MX_1005_0" and " MK_1005_0" each give "MG_1005_0", which is added once.
        const std::string name = GetText(file, pos + 8, 56);
        const std::string group = "MG_" + name.substr(4);
        if (std::find(out.meshGroups.begin(), out.meshGroups.end(), group) == out.meshGroups.end()) {
            out.meshGroups.push_back(group);
        }
        pos += 64 + ((u64{Get32(file, pos + 4)} + 15) & ~u64{15});
    }
    // The last record has to end exactly at the file's end, so extra bytes after the 51 records
    // make the cache refused.
    return pos == file.size();
}

} // namespace PromptLive
