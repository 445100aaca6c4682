#pragma once
// Writers of the two game archives the prompt builder reads: a font archive (SMF2 metrics and an
// 8-bit atlas of simple glyphs) and a UI archive with every mesh group and texture the builder
// asks for, plus a stand-in for the game's mesh-group layout that reads back the meshes written.
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "game/prompts/block_codec.h"
#include "game/prompts/texture_routines.h"
#include "game/prompts/variant_builder.h"
#include "game/prompts/wad.h"
#include "orbis/common/checked_lookup.h"
#include "mesh_fixture.h"

namespace PromptFixture {

inline void PutU32(std::vector<u8>& v, size_t at, u32 x) {
    if (v.size() < at + 4) {
        v.resize(at + 4, 0);
    }
    std::memcpy(v.data() + at, &x, 4);
}

inline void Record(std::vector<u8>& archive, u32 kind, const std::string& name, const std::vector<u8>& payload) {
    AppendRecord(archive, kind, name.data(), name.size(), payload.data(), static_cast<u32>(payload.size()));
}

// A DDS file behind a few bytes of record prefix: the readers search for the magic.
inline std::vector<u8> Dds(const char* fourcc, u32 w, u32 h, u32 mips, u32 bpp, const std::vector<u8>& pixels) {
    std::array<u8, 12 + 128> head{};
    std::fill_n(head.begin(), 12, u8{0xEE});
    u8* e = head.data() + 12;
    std::memcpy(e, "DDS ", 4);
    std::memcpy(e + 12, &h, 4);
    std::memcpy(e + 16, &w, 4);
    std::memcpy(e + 28, &mips, 4);
    std::memcpy(e + 84, fourcc, 4);
    std::memcpy(e + 88, &bpp, 4);
    std::vector<u8> p(head.size() + pixels.size());
    std::memcpy(p.data(), head.data(), head.size());
    if (!pixels.empty()) {
        std::memcpy(p.data() + head.size(), pixels.data(), pixels.size());
    }
    return p;
}

// ---- font archive ----

struct GlyphSpec {
    u32 code;
    s16 x, y;                       // cell in sixteenths
    s16 vOrigin, vExtent, hOrigin, hExtent, advance;
};

struct FontSpec {
    u16 atlasW = 256;
    u16 atlasH = 96;
    u32 bpp = 8;
    std::string name = "PaOIII_en";
    size_t metricsSize = 0; // 0: all records
    s32 extraCount = 0;     // records claimed beyond those written
    std::vector<GlyphSpec> glyphs;
    std::vector<u8> atlas;
};

constexpr int kSlot = 16; // atlas pixels per glyph slot

// Printable ASCII in slots of 16 × 16 pixels: an 8 × 10 ring with a notch that varies per letter,
// its origin at the ring's bottom left.
inline FontSpec SimpleFont(const std::string& skip = "") {
    FontSpec f;
    f.atlas.assign(static_cast<size_t>(f.atlasW) * f.atlasH, 0);
    for (u32 c = 32; c < 127; ++c) {
        if (skip.find(static_cast<char>(c)) != std::string::npos) {
            continue;
        }
        const int slot = static_cast<int>(c - 32);
        const int sx = (slot % 16) * kSlot + 4;
        const int sy = (slot / 16) * kSlot + 3;
        for (int y = 0; y < 10; ++y) {
            for (int x = 0; x < 8; ++x) {
                const bool ring = x < 2 || x >= 6 || y < 2 || y >= 8;
                const bool notch = y >= 4 && y < 6 && x == static_cast<int>(c % 8);
                f.atlas[static_cast<size_t>(sy + y) * f.atlasW + sx + x] = ring && !notch ? 255 : 0;
            }
        }
        f.glyphs.push_back({c, static_cast<s16>(sx * 16), static_cast<s16>(sy * 16), 160, 0, 0, 128, 160});
    }
    return f;
}

inline std::vector<u8> FontArchive(const FontSpec& f) {
    std::vector<u8> metrics(84, 0);
    std::memcpy(metrics.data(), "SMF2", 4);
    std::memcpy(metrics.data() + 4, f.name.data(), std::min<size_t>(f.name.size(), 64));
    std::memcpy(metrics.data() + 68, &f.atlasW, 2);
    std::memcpy(metrics.data() + 70, &f.atlasH, 2);
    const u16 count = static_cast<u16>(f.glyphs.size() + f.extraCount);
    std::memcpy(metrics.data() + 76, &count, 2);
    for (const GlyphSpec& g : f.glyphs) {
        const s16 fields[8] = {g.x, g.y, g.vOrigin, g.vExtent, g.hOrigin, g.hExtent, g.advance, 0};
        const size_t at = metrics.size();
        metrics.resize(at + 20, 0);
        std::memcpy(metrics.data() + at, fields, 16);
        std::memcpy(metrics.data() + at + 16, &g.code, 4);
    }
    if (f.metricsSize != 0) {
        metrics.resize(f.metricsSize);
    }
    std::vector<u8> archive;
    Record(archive, kWadFontMetrics, "SMF_0", metrics);
    Record(archive, kWadTexture, "TXR_PaOIII_en", Dds("    ", f.atlasW, f.atlasH, 1, f.bpp, f.atlas));
    return archive;
}

// ---- mesh groups ----

// Payloads written by MeshGroup, so that the stand-in reader can give their Mesh back.
inline std::map<std::string, Mesh>& MeshRegistry() {
    static std::map<std::string, Mesh> registry;
    return registry;
}
inline std::mutex& MeshRegistryLock() {
    static std::mutex lock;
    return lock;
}

// A leading section of magic, size, and per segment a draw header, a buffer descriptor and the
// indices, padded to `align`; the vertex streams behind it. Every segment is `shape`.
inline Mesh MeshGroup(const std::vector<int>& segments_per_part, const ShellInput& shape, size_t align = 4) {
    Mesh mesh;
    std::vector<u8>& b = mesh.bytes;
    PutU32(b, 0, 0x1000D);
    PutU32(b, 4, 0);
    struct Pending {
        int part;
        u32 header, descriptor;
    };
    std::vector<Pending> pending;
    mesh.parts.resize(segments_per_part.size());
    for (size_t p = 0; p < segments_per_part.size(); ++p) {
        for (int s = 0; s < segments_per_part[p]; ++s) {
            MeshSegment seg;
            seg.headerOffset = static_cast<u32>(b.size());
            seg.vertexCount = static_cast<u32>(shape.positions.size());
            seg.triangleCount = static_cast<u32>(shape.indices.size() / 3);
            b.resize(b.size() + 24, 0);
            seg.indexOffset = static_cast<u32>(b.size());
            for (const u32 i : shape.indices) {
                const u16 x = static_cast<u16>(i);
                Put(b, &x, 2);
            }
            b.resize((b.size() + 3) & ~size_t{3}, 0);
            PutU32(b, seg.headerOffset, seg.vertexCount);
            PutU32(b, seg.headerOffset + 4, seg.triangleCount << 8 | 0x5A);
            PutU32(b, seg.headerOffset + 8, seg.indexOffset - seg.headerOffset - 8);
            pending.push_back({static_cast<int>(p), seg.headerOffset, seg.headerOffset + 12});
            mesh.parts[p].push_back(seg);
        }
    }
    b.resize((b.size() + align - 1) / align * align, 0);
    mesh.cpuSectionSize = static_cast<u32>(b.size());
    PutU32(b, 4, mesh.cpuSectionSize);
    size_t k = 0;
    for (auto& part : mesh.parts) {
        for (MeshSegment& seg : part) {
            Mesh scratch;
            scratch.bytes = b;
            const MeshSegment made = AddSegment(scratch, shape);
            b.assign(scratch.bytes.begin(), scratch.bytes.begin() + made.indexOffset);
            seg.streams = made.streams;
            const VertexStream& st = seg.streams[0];
            const u32 desc = pending[k++].descriptor;
            PutU32(b, desc, st.dataOffset - desc);
            PutU32(b, desc + 4, 0x77);
            PutU32(b, desc + 8, st.stride * seg.vertexCount);
            seg.bufferRefs.push_back({desc, st.dataOffset, 0x77, 0});
        }
    }
    return mesh;
}

inline void RegisterMesh(const Mesh& mesh) {
    const std::lock_guard lock(MeshRegistryLock());
    MeshRegistry()[std::string(mesh.bytes.begin(), mesh.bytes.end())] = mesh;
}

// The domed cap of the keycap tests: a shell every generator accepts.
inline ShellInput Dome() {
    return HeightField(8, 4, -1.0, 1.0, 0.0, 1.0, [](double x, double) {
        const double s = x < 0 ? -x : x;
        const double q = s >= 0.6 ? s - 0.368 : s * 0.232 / 0.6;
        return 0.3 - 0.5 * q * q;
    });
}

inline void EncodeTestAttribute(u32 format, u8* dst, const Vec4& v) {
    const int n = format == 1 ? 3 : format == 3 ? 2 : 0;
    for (int i = 0; i < n; ++i) {
        const float f = static_cast<float>(v[static_cast<size_t>(i)]);
        std::memcpy(dst + 4 * i, &f, 4);
    }
}

// Reads back what MeshGroup wrote; anything else is not a mesh group.
inline MeshCodec TestCodec() {
    return {[](const u8* p, size_t n) {
                const std::lock_guard lock(MeshRegistryLock());
                const auto it = MeshRegistry().find(std::string(reinterpret_cast<const char*>(p), n));
                if (it == MeshRegistry().end()) {
                    throw std::runtime_error("not a mesh group");
                }
                return it->second;
            },
            &EncodeTestAttribute};
}

// Stand-ins for the game's own generators: each moves the first segment's positions up a little.
inline VariantToolkit TestToolkit() {
    VariantToolkit t;
    t.codec = TestCodec();
    const MeshGenerator lift = [](const Mesh& mesh) {
        Geometry g;
        TransformNativePositions(g, mesh, Common::CheckedAt(Common::CheckedAt(mesh.parts, 0), 0),
                                 [](const Vec3& p) { return Vec3{p[0], p[1], p[2] + 0.01}; });
        GeneratedSegments out;
        out.emplace_back(SegmentKey{0, 0}, std::move(g));
        return out;
    };
    t.leading.fill(lift);
    t.letterButton = [](const SegmentKey* key, const char*) -> MeshGenerator {
        return [key](const Mesh& mesh) {
            Geometry g;
            const MeshSegment& s = Common::CheckedAt(Common::CheckedAt(mesh.parts, static_cast<size_t>(key->first)),
                                                     static_cast<size_t>(key->second));
            TransformNativePositions(g, mesh, s, [](const Vec3& p) { return p; });
            GeneratedSegments out;
            out.emplace_back(*key, std::move(g));
            return out;
        };
    };
    return t;
}

// ---- the UI archive ----

inline const char* const kMeshHashes[] = {
    "53e0c022", "220561e",  "e681102c", "ca5c0bf0", "bee0ba21", "c0a83b92", "884e7963", "1e10737d", "adcef4bd",
    "8af8a354", "310e5102", "add3824e", "90b0d35f", "57bb7652", "f77ff72e", "78877c1f", "e5f679dc", "d37bed71",
    "124b163a", "cab2c28d", "d258c72e", "99e737ad", "58ff6684", "c40a997e", "ecc1409e", "b10f15e1", "c30f321b"};

struct TextureSpec {
    const char* name;
    u32 side;
    bool bc3;
};

// The builder's textures: shoulder labels, large face icons, the icon-table textures and the atlas.
inline std::vector<TextureSpec> PromptTextures(u32 icon_side) {
    std::vector<TextureSpec> t = {{"TX0FFF3CCB.E7CE8D75.dds", 256, false}, {"TXFB91136E.B22AD3A4.dds", 256, false}};
    for (const char* n : {"TXE8889579.E5F96F15.dds", "TX1F5FC983.E279E7A6.dds", "TX7FF61BF7.CC842B4F.dds",
                          "TX9D590CC8.27D5BB88.dds"}) {
        t.push_back({n, 128, false});
    }
    for (const char* n : {"TXBA40AFD2.DB428DFA.dds", "TX64F3D812.CD2FFD2F.dds", "TX1BBACF4D.2E0253CF.dds",
                          "TX573C282A.E4490DC0.dds", "TX91A47980.237DCEAF.dds", "TX6FC83ACE.80BC4E8C.dds",
                          "TX5CED5AE9.16303354.dds", "TX67E86446.3AAC9982.dds", "TXBF2035D0.1F5248F7.dds",
                          "TX192AE9D1.6E1F6D78.dds", "TXD43D1443.2B12201C.dds", "TX9AE3BA81.58410055.dds",
                          "TXFB33513A.DD087FC5.dds"}) {
        t.push_back({n, icon_side, true});
    }
    return t;
}

inline u32 Levels(u32 side) {
    u32 n = 0;
    while (side >> n) {
        ++n;
    }
    return n;
}

// A grey chain of the given format.
inline std::vector<u8> FlatChain(u32 side, u32 mips, bool bc3) {
    Zeph::FloatImage img{static_cast<s32>(side), static_cast<s32>(side), 3,
                         std::vector<float>(static_cast<size_t>(side) * side * 3, 90.0f)};
    std::vector<u8> chain;
    EncodeMipChain(chain, img, mips, bc3);
    return chain;
}

// The pause-menu atlas: dark round buttons with a light bar legend in the two shoulder cells.
inline std::vector<u8> PumAtlas(const char* fourcc = "DXT1") {
    constexpr s32 kSide = 1024;
    Zeph::FloatImage img{kSide, kSide, 3, std::vector<float>(static_cast<size_t>(kSide) * kSide * 3, 40.0f)};
    for (const s32 cx : {804, 948}) {
        const s32 cy = 756;
        for (s32 y = cy - 72; y < cy + 72; ++y) {
            for (s32 x = cx - 72; x < cx + 72; ++x) {
                const double d = std::hypot(x - cx + 0.5, y - cy + 0.5);
                float* px = &img.pixels[(static_cast<size_t>(y) * kSide + x) * 3];
                if (d < 60) {
                    px[0] = 70, px[1] = 66, px[2] = 62;
                }
                if (std::abs(x - cx) < 24 && std::abs(y - cy) < 8) {
                    px[0] = 235, px[1] = 230, px[2] = 220;
                }
            }
        }
    }
    std::vector<u8> chain;
    EncodeMipChain(chain, img, 11, false);
    return Dds(fourcc, kSide, kSide, 11, 0, chain);
}

struct UiOptions {
    u32 iconSide = 64;
    std::string skipMesh;
    const char* pumFourcc = "DXT1";
    size_t filler = 0; // bytes of an unrelated record, to reach a wanted size
    std::map<std::string, std::vector<int>> segments; // segments per part of named meshes (else 3, 3, 3, 3)
    std::map<std::string, u8> withoutAttribute;       // named meshes whose segments lack this attribute
};

inline std::vector<u8> UiArchive(const UiOptions& o = {}) {
    std::vector<u8> archive;
    Record(archive, 0x00010001, "SOMETHING_ELSE", std::vector<u8>(40, 0x42));
    const Mesh mesh = MeshGroup({3, 3, 3, 3}, Dome());
    RegisterMesh(mesh);
    for (const char* hash : kMeshHashes) {
        if (o.skipMesh == hash) {
            continue;
        }
        const auto own = o.segments.find(hash);
        const auto lacking = o.withoutAttribute.find(hash);
        if (own == o.segments.end() && lacking == o.withoutAttribute.end()) {
            Record(archive, kWadMesh, std::string("MG_") + hash + "_0", mesh.bytes);
            continue;
        }
        Mesh other = own != o.segments.end() ? MeshGroup(own->second, Dome()) : mesh;
        if (lacking != o.withoutAttribute.end()) {
            for (auto& part : other.parts) {
                for (MeshSegment& segment : part) {
                    for (VertexStream& stream : segment.streams) {
                        std::erase_if(stream.attributes, [&](const auto& a) { return a.id == lacking->second; });
                    }
                }
            }
            other.bytes.resize(other.bytes.size() + 16, 0); // a payload of its own for the stand-in reader
        }
        RegisterMesh(other);
        Record(archive, kWadMesh, std::string("MG_") + hash + "_0", other.bytes);
    }
    for (const TextureSpec& t : PromptTextures(o.iconSide)) {
        const u32 mips = Levels(t.side);
        Record(archive, kWadTexture, t.name, Dds(t.bc3 ? "DXT5" : "DXT1", t.side, t.side, mips, 0, FlatChain(t.side, mips, t.bc3)));
    }
    Record(archive, kWadTexture, "TX717943C8.BB70650A.dds", PumAtlas(o.pumFourcc));
    if (o.filler != 0) {
        Record(archive, 0x00010001, "FILLER", std::vector<u8>(o.filler, 0));
    }
    return archive;
}

} // namespace PromptFixture
