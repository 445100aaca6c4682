#include "synthetic_game.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <iterator>
#include <fstream>
#include <vector>

#include "orbis/core/file_format/psf.h"
#include "scene.h"
#include "support/asset_image.h"
#include "support/game_folder.h"
#include "support/game_sites/game_sites.h"
#include "support/guest_toolchain.h"
#include "support/shader_image.h"
#include "support/temp_dir.h"

namespace GameTest {

namespace {

const std::filesystem::path kGuest = std::filesystem::path(ZEPH_SOURCE_DIR) / "tests/app/game/guest";

bool Fail(std::string* error, std::string why) {
    if (error) {
        *error = std::move(why);
    }
    return false;
}

// The program's words, behind the header the platform's compiler starts a program with.
std::optional<std::vector<std::uint32_t>> Assemble(const std::filesystem::path& source, std::string* error) {
    auto code = TestSupport::AssembleGcnFile(source, error);
    if (!code) {
        return std::nullopt;
    }
    return TestSupport::WithProgramHeader(std::move(*code));
}

// The words as C initialisers.
std::string Initialisers(const std::vector<std::uint32_t>& words) {
    std::string text;
    for (const std::uint32_t w : words) {
        text += fmt::format("0x{:08X}u,", w);
    }
    return text;
}

// The words of a program followed by its footer.
std::vector<std::uint32_t> WithFooter(const std::vector<std::uint32_t>& code, std::uint32_t stageType,
                                      std::uint64_t hash = 0) {
    const std::vector<std::uint8_t> bytes = TestSupport::ProgramBytes(code, {.stage = stageType, .hash = hash});
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Extra program i: a vertex program exporting a position made of its number, with its footer
// (llvm-mc-14 -arch=amdgcn -mcpu=bonaire: v_mov_b32 v4..v6, 0; v_mov_b32 v7, literal;
// exp pos0 v4, v5, v6, v7 done; exp param0 v4, v5, v6, v7; s_endpgm).
std::vector<std::uint32_t> ExtraCode(std::uint32_t i) {
    return TestSupport::WithProgramHeader({0x7e080280, 0x7e0a0280, 0x7e0c0280, 0x7e0e02ff, 0x3f800000 + i, 0xf80008cf,
                                           0x07060504, 0xf800020f, 0x07060504, 0xbf810000});
}
std::vector<std::uint32_t> ExtraProgram(std::uint32_t i) { return WithFooter(ExtraCode(i), 1); }

// The literal of the vertex program the game changes to make it new.
constexpr std::uint32_t kMarker = 0x5EED0000u;

std::uint32_t PackRgba(Rgb c) { return c.r | c.g << 8 | c.b << 16 | 0xFFu << 24; }

TestSupport::ModuleImport Import(const char* name, const char* library) { return TestSupport::GuestImport(name, library); }

// The param.sfo integers the game reads; WritePlayableProgram adds the title id.
PSF GameParams(std::uint32_t frames, std::optional<std::uint32_t> stillFrame, FrameTimes times, GameOptions options) {
    PSF psf;
    psf.AddInteger("FRAME_COUNT", static_cast<std::int32_t>(frames));
    if (stillFrame) {
        psf.AddInteger("STILL_FRAME", static_cast<std::int32_t>(*stillFrame));
    }
    if (times != FrameTimes::Off) {
        psf.AddInteger("FRAME_TIMES", times == FrameTimes::NewProgramEachFrame ? 2 : 1);
    }
    psf.AddInteger("AUDIO", options.audio ? 1 : 0);
    psf.AddInteger("SAVE_WRITER", static_cast<std::int32_t>(options.saveWriter));
    if (options.linearDisplay) {
        psf.AddInteger("LINEAR_DISPLAY", 1);
    }
    if (options.slowFrame != 0) {
        psf.AddInteger("SLOW_FRAME", static_cast<std::int32_t>(options.slowFrame));
        psf.AddInteger("SLOW_FRAMES", static_cast<std::int32_t>(options.slowFrames));
    }
    if (options.sleepAfterSubmit != 0) {
        psf.AddInteger("SLEEP_AFTER_SUBMIT", static_cast<std::int32_t>(options.sleepAfterSubmit));
    }
    if (options.menuQuitFrame != 0) {
        psf.AddInteger("MENU_QUIT_FRAME", static_cast<std::int32_t>(options.menuQuitFrame));
    }
    if (options.menuLoop) {
        psf.AddInteger("MENU_LOOP", 1);
    }
    if (options.streamMegabytes != 0) {
        psf.AddInteger("STREAM_MB", static_cast<std::int32_t>(options.streamMegabytes));
    }
    if (options.saveMemory) {
        psf.AddInteger("SAVE_MEMORY", 1);
    }
    if (options.arenaWriter) {
        psf.AddInteger("ARENA_WRITER", 1);
    }
    if (options.badBones) {
        psf.AddInteger("BAD_BONES", 1);
    }
    if (options.heavyScene) {
        psf.AddInteger("HEAVY_SCENE", 1);
    }
    if (options.gpuBound) {
        psf.AddInteger("GPU_BOUND", 1);
    }
    return psf;
}

constexpr const char* kTitleId = "CUSA09002";

// The sites with the game's data segment opened at kLowCode for the program's ".arena_text", so
// that the function there lies where the game's code does.
constexpr std::uint64_t kLowCode = 0xE00000;
constexpr std::uint64_t kLowCodeSize = 0x4000;
void UseGameSitesWithLowCode(TestSupport::GuestSource& source) {
    TestSupport::UseGameSites(source);
    source.extra_flags += fmt::format(" -Wl,--section-start=.arena_text={:#x}", kLowCode);
    std::vector<TestSupport::ModuleSegment>& segments = source.low_segments;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        TestSupport::ModuleSegment& data = segments[i];
        const bool holds = data.vaddr < kLowCode && kLowCode + kLowCodeSize < data.vaddr + data.memsz;
        if (holds && data.bytes.size() <= kLowCode - data.vaddr) {
            TestSupport::ModuleSegment above{.flags = data.flags, .vaddr = kLowCode + kLowCodeSize,
                                             .bytes = std::vector<std::uint8_t>(0x4000, 0),
                                             .memsz = data.vaddr + data.memsz - kLowCode - kLowCodeSize};
            data.memsz = kLowCode - data.vaddr;
            segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(above));
            return;
        }
    }
}


// The register words the game gives its programs, which their linked headers repeat.
constexpr std::uint32_t kVsRsrc1 = 0x000C0042, kClearVsRsrc1 = 0x000C0041, kPsRsrc1 = 0x000C0001, kRsrc2 = 8;
constexpr std::uint32_t kPsColFormat = 4, kPsInputEna = 2, kPsInputAddr = 2;
// The textured pixel program reads 16 user-data registers: the constants' V#, a T# and an S#.
constexpr std::uint32_t kTexturedPsRsrc2 = 16 << 1;
// The fetched vertex program reads 8: its fetch shader's address, the vertex table's and the
// constants' V#.
constexpr std::uint32_t kFetchedVsRsrc2 = 8 << 1;
// The triangle's corners, three floats each, 12 bytes apart: the eboot's vertex format word
// (data format 32_32_32, float, selects x y z 1), which a program set's input names by its entry
// number, and the attribute id that input and the mesh's stream share.
constexpr std::uint32_t kPositionFormatEntry = 20;
constexpr std::uint32_t kPositionFormatWord = 0x3ACu << 12 | 7u << 8 | 13u;
constexpr std::uint32_t kPositionFetchFormat = 0x3ACu | 7u << 12 | 13u << 15;
constexpr std::uint8_t kPositionAttribute = 1;
constexpr std::uint16_t kPositionStride = 12;

// A linked program around words that already carry the program header, with the register words
// the game gives its programs.
TestSupport::LinkedProgramSpec Linked(std::uint32_t stage, const std::vector<std::uint32_t>& words, std::uint32_t rsrc1,
                                      std::uint64_t hash, std::uint32_t rsrc2 = kRsrc2) {
    TestSupport::LinkedProgramSpec p;
    p.stage = stage;
    p.body.assign(words.begin() + 2, words.end());
    p.pgmRsrc1 = rsrc1;
    p.pgmRsrc2 = rsrc2;
    p.hash = hash;
    if (stage == 0) {
        p.colFormat = kPsColFormat;
        p.psInputEna = kPsInputEna;
        p.psInputAddr = kPsInputAddr;
    }
    return p;
}

// The pixel program made new by a move of literal `n` into an unused register before its export.
std::vector<std::uint32_t> PixelVariant(const std::vector<std::uint32_t>& ps, std::uint32_t n) {
    std::vector<std::uint32_t> body(ps.begin() + 2, ps.end());
    const auto exp = std::find_if(body.begin(), body.end(), [](std::uint32_t w) { return (w & 0xFC000000u) == 0xF8000000u; });
    body.insert(exp, {0x7E0A02FFu, 0x3F800000u + n}); // v_mov_b32 v5, literal
    while (!body.empty() && body.back() == 0xBF810000u && body[body.size() - 2] == 0xBF810000u) {
        body.pop_back();
    }
    return TestSupport::WithProgramHeader(body);
}

// Where a linked program's code lies (an address or a file offset), and how many bytes of it
// (code and footer) a draw reads.
struct LinkedCode {
    std::uint64_t address = 0;
    std::uint64_t bytes = 0;
};

// Where a program's code and footer lie in `file`, found by their bytes.
LinkedCode FindCode(const std::vector<std::uint8_t>& file, const TestSupport::LinkedProgramSpec& spec) {
    const auto image = TestSupport::WriteLinkedProgram(spec);
    const auto code = image.bytes.begin() + static_cast<std::ptrdiff_t>(image.codeOffset);
    const auto at = std::search(file.begin(), file.end(), code, image.bytes.end());
    return {static_cast<std::uint64_t>(at - file.begin()), static_cast<std::uint64_t>(image.bytes.end() - code)};
}

// The catalog tables' segment with the three drawn programs linked into the first embedded table
// (pixel and triangle vertex program, then pixel and clear vertex program), and where their code
// lies: {vertex, pixel, clear vertex}.
std::vector<std::uint8_t> CatalogSegment(const std::vector<std::uint32_t>& vs, const std::vector<std::uint32_t>& clearVs,
                                         const std::vector<std::uint32_t>& ps, LinkedCode (&code)[3]) {
    const auto pixel = Linked(0, ps, kPsRsrc1, 0x5A17E5E7000000A0);
    const auto vertex = Linked(1, vs, kVsRsrc1, 0x5A17E5E7000000A1);
    const auto clear = Linked(1, clearVs, kClearVsRsrc1, 0x5A17E5E7000000A2);
    TestSupport::EbootSpec spec = TestSupport::DefaultEbootSpec();
    spec.vertexFormats[kPositionFormatEntry] = kPositionFormatWord;
    const auto pair = [](const TestSupport::LinkedProgramSpec& r0, const TestSupport::LinkedProgramSpec& r1) {
        TestSupport::EmbeddedPair p;
        p.r0.program = r0;
        p.r1.program = r1;
        return std::vector<TestSupport::EmbeddedPair>{p};
    };
    spec.tables[0] = {pair(pixel, vertex), pair(pixel, clear)};
    const TestSupport::EbootImage eboot = TestSupport::WriteEboot(spec);
    std::uint64_t size = 0;
    std::memcpy(&size, eboot.bytes.data() + 64 + 32, 8); // the one segment's file size
    std::vector<std::uint8_t> segment(eboot.bytes.begin() + static_cast<std::ptrdiff_t>(eboot.segmentOffset),
                                      eboot.bytes.begin() + static_cast<std::ptrdiff_t>(eboot.segmentOffset + size));
    const TestSupport::LinkedProgramSpec* drawn[3] = {&vertex, &pixel, &clear};
    for (std::size_t i = 0; i < 3; ++i) {
        code[i] = FindCode(segment, *drawn[i]);
        code[i].address += TestSupport::kEbootBase;
    }
    return segment;
}

// Archive `seed` of the catalog: a program set whose first pair (shader id 100 + seed) holds
// versions of the triangle's programs, then kWadExtraPairs pairs of other programs, and last a
// pair of the triangle's vertex program and the textured pixel program, which a material pass
// names with its texture and a mesh binds. That vertex program reads its corners from a vertex
// buffer through the fetch shader behind its footer; the mesh's stream describes the buffer's
// stride and, unless `omitPositions`, its position attribute. `drawn` gets where the last pair's
// code lies (the vertex program's bytes end with the fetch shader).
std::vector<std::uint8_t> CatalogWad(std::uint32_t seed, const std::vector<std::uint32_t>& vs,
                                     const std::vector<std::uint32_t>& fetchedVs, const std::vector<std::uint32_t>& fetch,
                                     const std::vector<std::uint32_t>& ps, const std::vector<std::uint32_t>& texturedPs,
                                     bool omitPositions, LinkedCode (&drawn)[2]) {
    const std::uint64_t hash = 0x5A17E5E700000000ull | std::uint64_t{seed} << 16;
    std::vector<TestSupport::ProgramPairSpec> pairs;
    for (std::uint32_t i = 0; i <= kWadExtraPairs; ++i) {
        const std::uint32_t n = seed * 64 + i;
        TestSupport::ProgramPairSpec& pair = pairs.emplace_back();
        pair.shaderId = i == 0 ? 100 + seed : 200 + n;
        std::vector<std::uint32_t> vertex = ExtraCode(n);
        if (i == 0) {
            vertex = vs;
            std::replace(vertex.begin(), vertex.end(), kMarker, kMarker + seed);
        }
        pair.vertex = Linked(1, vertex, kVsRsrc1, hash | (2 * i));
        pair.pixel = Linked(0, PixelVariant(ps, n), kPsRsrc1, hash | (2 * i + 1));
    }
    // Named by the material, whose texture its image slot (texture semantic 2) takes.
    TestSupport::ProgramPairSpec& textured = pairs.emplace_back();
    textured.shaderId = 150 + seed;
    textured.lists[5] = {0u << 9 | 2u << 20};
    std::vector<std::uint32_t> vertex = fetchedVs;
    std::replace(vertex.begin(), vertex.end(), kMarker, kMarker + 16 + seed);
    textured.vertex = Linked(1, vertex, kVsRsrc1, hash | 0xFFF0, kFetchedVsRsrc2);
    textured.vertex->vertexInputs = {{0, 4, 3, 0}}; // slot 0 into v4..v6
    textured.vertex->fetch = fetch;
    // Vertex input (format entry + 4 | slot << 9 | semantic << 20): the position at slot 0.
    textured.lists[0] = {(kPositionFormatEntry + 4) | 0u << 9 | std::uint32_t{kPositionAttribute} << 20};
    textured.pixel = Linked(0, PixelVariant(texturedPs, seed), kPsRsrc1, hash | 0xFFF1, kTexturedPsRsrc2);
    // Usage slots (type | API slot << 8 | start register << 16 | flags << 24): the image at
    // register 4, read, and the sampler at register 12.
    textured.pixel->usage = {0u | 4u << 16 | 2u << 24, 1u | 12u << 16};
    const std::string texture = fmt::format("tex{}", seed), material = fmt::format("mat{}", seed),
                      mesh = fmt::format("geo{}", seed);
    TestSupport::WadWriter w;
    // 8 by 8 texels of 32 bits: 8_8_8_8 unorm, z y x w, read with forced degamma (flags bit 28).
    w.Add(TestSupport::kWadTexture, texture,
          TestSupport::TexturePayload(TestSupport::DdsFile(
              {.flags = 0x10001007, .width = 8, .height = 8, .pixelFlags = 0x41, .fourCc = "", .bitCount = 32})));
    w.Add(TestSupport::kWadMaterial, material,
          TestSupport::MaterialPayload(0, {{.shaderId = 150 + seed, .refs = {{2, texture}}}}));
    // The stream's descriptor bits 22-31: the stride in 4-byte units from bit 24 on.
    const std::uint8_t attribute = omitPositions ? kPositionAttribute + 1 : kPositionAttribute;
    const TestSupport::MeshStreamSpec stream{.attribute = attribute, .upper = kPositionStride / 4 << 2};
    w.Add(TestSupport::kWadMeshGroup, mesh, TestSupport::MeshGroupPayload(1, {{{{.submeshes = {{stream}}}}}}));
    w.Add(TestSupport::kWadGroupBegin, "");
    w.Add(TestSupport::kWadMeshGroup, "", TestSupport::MeshGroupPayload(2));
    w.Add(TestSupport::kWadMember, material);
    w.Add(TestSupport::kWadMember, mesh);
    w.Add(TestSupport::kWadGroupEnd, "");
    w.Add(TestSupport::kWadProgramSet, fmt::format("programs{}", seed), TestSupport::ProgramSetPayload({pairs}));
    drawn[0] = FindCode(w.bytes, *textured.vertex);
    drawn[1] = FindCode(w.bytes, *textured.pixel);
    return w.bytes;
}

// Writes the segment's bytes from TestSupport::kEbootBase on into the image's low segments over
// their filler (int3 in the code, zeros in the data). A site's byte stays: the segment must hold
// it too, or a zero there, in the gaps between its tables.
bool Overlay(std::vector<TestSupport::ModuleSegment>& low, const std::vector<std::uint8_t>& bytes, std::string* error) {
    constexpr std::uint8_t kCodeFill = 0xCC;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint64_t address = TestSupport::kEbootBase + i;
        auto s = std::find_if(low.begin(), low.end(), [&](const TestSupport::ModuleSegment& m) {
            const std::uint64_t end = m.vaddr + std::max<std::uint64_t>(m.memsz, m.bytes.size());
            return address >= m.vaddr && address < end;
        });
        if (s == low.end()) {
            return Fail(error, fmt::format("no segment holds the catalog byte at 0x{:x}", address));
        }
        const std::uint64_t offset = address - s->vaddr;
        if (offset >= s->bytes.size()) {
            if (bytes[i] == 0) {
                continue;
            }
            s->bytes.resize(offset + 1, 0);
        }
        std::uint8_t& b = s->bytes[offset];
        if (b == 0 || b == kCodeFill || b == bytes[i]) {
            b = bytes[i];
        } else if (bytes[i] != 0) {
            return Fail(error, fmt::format("a site's byte at 0x{:x} is in the catalog tables' way", address));
        }
    }
    return true;
}

bool WriteProgram(const std::filesystem::path& game, TestSupport::GuestSource source, PSF psf, std::string* error,
                  std::map<std::string, std::uint64_t>* symbols, const std::vector<std::uint8_t>* catalog);

} // namespace

std::filesystem::path SaveFile(const std::filesystem::path& game) {
    return game / "_ostrevel_" / "saves" / "SYNTHSAVE" / "save.bin";
}

std::string GameLog(const std::filesystem::path& game) {
    std::error_code ec;
    const auto path = game / "_ostrevel_" / "zeph.log";
    return std::filesystem::exists(path, ec) ? TestSupport::TempDir::Read(path) : std::string();
}

bool WriteGameParams(const std::filesystem::path& game, std::uint32_t frames, std::optional<std::uint32_t> stillFrame,
                     FrameTimes times, GameOptions options) {
    PSF psf = GameParams(frames, stillFrame, times, options);
    psf.AddString("TITLE_ID", kTitleId);
    return psf.Encode(game / "sce_sys" / "param.sfo");
}

bool WriteGame(const std::filesystem::path& game, std::uint32_t frames, std::string* error,
               std::optional<std::uint32_t> stillFrame, FrameTimes times, GameOptions options) {
    auto vs = Assemble(kGuest / "triangle_vs.s", error);
    auto clearVs = vs ? Assemble(kGuest / "clear_vs.s", error) : std::nullopt;
    auto ps = clearVs ? Assemble(kGuest / "triangle_ps.s", error) : std::nullopt;
    auto texturedPs = ps ? Assemble(kGuest / "textured_ps.s", error) : std::nullopt;
    auto fetchedVs = texturedPs ? Assemble(kGuest / "fetched_vs.s", error) : std::nullopt;
    auto fetch = fetchedVs ? TestSupport::AssembleGcnFile(kGuest / "position_fetch.s", error) : std::nullopt;
    auto heavyCs = fetch ? Assemble(kGuest / "heavy_cs.s", error) : std::nullopt;
    if (!heavyCs) {
        return false;
    }
    const auto marker = std::find(vs->begin(), vs->end(), kMarker);
    if (marker == vs->end()) {
        return Fail(error, "the vertex program has no marker word");
    }
    const std::ptrdiff_t markerAt = marker - vs->begin();
    std::string extra;
    if (options.trianglePass != TrianglePass::Own) {
        // The footer hashes of the game's first motion-blur pass and of its depth-of-field composite.
        constexpr std::uint64_t kMotionBlurPass = 0x107D87F9D56574CFull, kComposite = 0x1B4F84D1CC5F5F9Eull;
        const bool composite = options.trianglePass == TrianglePass::DepthOfField;
        const auto pass = composite ? Assemble(kGuest / "composite_ps.s", error) : ps;
        if (!pass) {
            return false;
        }
        const auto words = WithFooter(*pass, 0, composite ? kComposite : kMotionBlurPass);
        extra += fmt::format("#define PASS_PS_WORDS {}\n{}", Initialisers(words),
                             composite ? "#define PASS_COMPOSITE 1\n" : "");
    }
    std::vector<std::uint8_t> catalog;
    if (options.catalogTables) {
        LinkedCode code[3];
        catalog = CatalogSegment(*vs, *clearVs, *ps, code);
        // Two archives; the game draws its triangle with the first one's programs.
        std::filesystem::create_directories(game / "EXEC" / "WAD");
        for (std::uint32_t seed = 1; seed <= 2; ++seed) {
            LinkedCode drawn[2];
            const std::vector<std::uint8_t> wad =
                CatalogWad(seed, *vs, *fetchedVs, *fetch, *ps, *texturedPs, options.catalogMeshOmitsPositions, drawn);
            const std::string name = fmt::format("level{}.wad", seed);
            std::ofstream(game / "EXEC" / "WAD" / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(wad.data()), static_cast<std::streamsize>(wad.size()));
            if (seed == 1) {
                extra += fmt::format("#define WAD_FILE \"/app0/EXEC/WAD/{}\"\n#define WAD_BYTES {}ll\n"
                                     "#define WAD_VS_AT {}ull\n#define WAD_VS_BYTES {}u\n#define WAD_PS_AT {}ull\n"
                                     "#define WAD_PS_BYTES {}u\n#define WAD_PS_RSRC2 {}u\n#define WAD_VS_RSRC2 {}u\n"
                                     "#define WAD_FETCH_AT {}u\n#define WAD_VERTEX_STRIDE {}u\n"
                                     "#define WAD_VERTEX_WORD3 0x{:x}u\n",
                                     name, wad.size(), drawn[0].address, drawn[0].bytes, drawn[1].address,
                                     drawn[1].bytes, kTexturedPsRsrc2, kFetchedVsRsrc2, drawn[0].bytes - fetch->size() * 4,
                                     kPositionStride, kPositionFetchFormat);
            }
        }
        extra += fmt::format("#define LINKED_VS_AT 0x{:x}ull\n#define LINKED_VS_BYTES {}u\n#define LINKED_PS_AT 0x{:x}ull\n"
                             "#define LINKED_PS_BYTES {}u\n#define LINKED_CLEAR_VS_AT 0x{:x}ull\n"
                             "#define LINKED_CLEAR_VS_BYTES {}u\n",
                             code[0].address, code[0].bytes, code[1].address, code[1].bytes, code[2].address,
                             code[2].bytes);
    }
    if (options.shaderFiles) {
        *vs = WithFooter(*vs, 1);
        *clearVs = WithFooter(*clearVs, 1);
        *ps = WithFooter(*ps, 0);
        std::vector<std::uint32_t> inEboot, inWad;
        for (std::uint32_t i = 0; i < kExtraPrograms; ++i) {
            const auto a = ExtraProgram(i), b = ExtraProgram(kExtraPrograms + i);
            inEboot.insert(inEboot.end(), a.begin(), a.end());
            inWad.insert(inWad.end(), b.begin(), b.end());
        }
        extra += fmt::format("#define EXTRA_WORDS {}\n", Initialisers(inEboot));
        std::filesystem::create_directories(game / "EXEC" / "WAD");
        std::ofstream(game / "EXEC" / "WAD" / "shaders.wad", std::ios::binary)
            .write(reinterpret_cast<const char*>(inWad.data()), static_cast<std::streamsize>(inWad.size() * 4));
    }
    TestSupport::GuestSource source;
    source.code = fmt::format(
        "#define WIDTH {}u\n#define HEIGHT {}u\n#define TURN_STEP {:.9g}f\n#define CLEAR_COLOUR 0x{:08X}u\n"
        "#define TRIANGLE_COLOUR 0x{:08X}u\n#define HELD_COLOUR 0x{:08X}u\n#define BUTTON_OPTIONS 0x8u\n"
        "#define BUTTON_CROSS 0x4000u\n#define VS_WORDS {}\n#define VS_MARKER {}u\n#define CLEAR_VS_WORDS {}\n"
        "#define PS_WORDS {}\n#define TEXTURED_PS_WORDS {}\n#define TEXTURED_PS_RSRC2 {}u\n"
        "#define HEAVY_CS_WORDS {}\n#define HEAVY_TEXEL 0x{:08X}u\n#define HEAVY_TILE {}u\n#define HEAVY_COLUMNS {}u\n"
        "#define HEAVY_ROWS {}u\n{}#line 1 \"game.c\"\n",
        kWidth, kHeight, kTurnStep, PackRgba(kClear), PackRgba(kTriangle), PackRgba(kHeld), Initialisers(*vs),
        markerAt, Initialisers(*clearVs), Initialisers(*ps), Initialisers(*texturedPs), kTexturedPsRsrc2,
        Initialisers(*heavyCs), PackRgba(kHeavyTexel), kHeavyTile, kHeavyColumns, kHeavyRows, extra);
    source.code += TestSupport::TempDir::Read(kGuest / "game.c");
    source.imports = {{"create_eq", Import("sceKernelCreateEqueue", "libkernel")},
                      {"wait_eq", Import("sceKernelWaitEqueue", "libkernel")},
                      {"k_open", Import("sceKernelOpen", "libkernel")},
                      {"k_read", Import("sceKernelRead", "libkernel")},
                      {"k_close", Import("sceKernelClose", "libkernel")},
                      {"k_write", Import("sceKernelWrite", "libkernel")},
                      {"process_time", Import("sceKernelGetProcessTime", "libkernel")},
                      {"dmem_size", Import("sceKernelGetDirectMemorySize", "libkernel")},
                      {"dmem_allocate", Import("sceKernelAllocateDirectMemory", "libkernel")},
                      {"dmem_map", Import("sceKernelMapDirectMemory", "libkernel")},
                      {"k_exit", Import("_exit", "libkernel")},
                      {"init_state", Import("sceGnmDrawInitDefaultHardwareState200", "libSceGnmDriver")},
                      {"set_vs", Import("sceGnmSetVsShader", "libSceGnmDriver")},
                      {"set_ps", Import("sceGnmSetPsShader", "libSceGnmDriver")},
                      {"submit", Import("sceGnmSubmitCommandBuffers", "libSceGnmDriver")},
                      {"submit_done", Import("sceGnmSubmitDone", "libSceGnmDriver")},
                      {"gnm_add_eq_event", Import("sceGnmAddEqEvent", "libSceGnmDriver")},
                      {"vo_open", Import("sceVideoOutOpen", "libSceVideoOut")},
                      {"vo_set_attribute", Import("sceVideoOutSetBufferAttribute", "libSceVideoOut")},
                      {"vo_register", Import("sceVideoOutRegisterBuffers", "libSceVideoOut")},
                      {"vo_add_flip_event", Import("sceVideoOutAddFlipEvent", "libSceVideoOut")},
                      {"vo_flip", Import("sceVideoOutSubmitFlip", "libSceVideoOut")},
                      {"pad_init", Import("scePadInit", "libScePad")},
                      {"pad_open", Import("scePadOpen", "libScePad")},
                      {"pad_read_state", Import("scePadReadState", "libScePad")},
                      {"initial_user", Import("sceUserServiceGetInitialUser", "libSceUserService")},
                      {"k_signal", Import("signal", "libkernel")},
                      {"audio_init", Import("sceAudioOutInit", "libSceAudioOut")},
                      {"audio_open", Import("sceAudioOutOpen", "libSceAudioOut")},
                      {"thread_create", Import("pthread_create_name_np", "libkernel")},
                      {"k_usleep", Import("sceKernelUsleep", "libkernel")},
                      {"posix_usleep", Import("usleep", "libkernel")},
                      {"posix_nanosleep", Import("nanosleep", "libkernel")},
                      {"posix_sleep", Import("sleep", "libkernel")},
                      {"save_init", Import("sceSaveDataInitialize3", "libSceSaveData")},
                      {"save_mount", Import("sceSaveDataMount2", "libSceSaveData")},
                      {"save_memory_setup", Import("sceSaveDataSetupSaveDataMemory2", "libSceSaveData")},
                      {"map_flexible", Import("sceKernelMapFlexibleMemory", "libkernel")},
                      {"k_munmap", Import("sceKernelMunmap", "libkernel")}};
    source.init = "init";
    if (options.arenaWriter) {
        UseGameSitesWithLowCode(source);
    }
    return WriteProgram(game, std::move(source), GameParams(frames, stillFrame, times, options), error, options.symbols,
                        options.catalogTables ? &catalog : nullptr);
}

bool WritePlayableProgram(const std::filesystem::path& game, TestSupport::GuestSource source, PSF psf,
                          std::string* error, std::map<std::string, std::uint64_t>* symbols) {
    return WriteProgram(game, std::move(source), std::move(psf), error, symbols, nullptr);
}

namespace {

bool WriteProgram(const std::filesystem::path& game, TestSupport::GuestSource source, PSF psf, std::string* error,
                  std::map<std::string, std::uint64_t>* symbols, const std::vector<std::uint8_t>* catalog) {
    // The game patches' sites (the version fingerprint among them) below the program. The code
    // keeps frame records, as a game's compiler makes it.
    source.extra_flags += " -Wl,-z,noseparate-code -fno-omit-frame-pointer";
    if (source.image_base == 0) {
        TestSupport::UseGameSites(source);
    }
    if (catalog != nullptr && !Overlay(source.low_segments, *catalog, error)) {
        return false;
    }
    auto program = TestSupport::CompileGuest(source, error);
    if (!program) {
        return false;
    }
    TestSupport::ModuleSpec& spec = program->spec;
    spec.entry = program->symbols.at("entry");
    if (symbols != nullptr) {
        *symbols = program->symbols;
    }
    psf.AddInteger("ENTRY_RVA", static_cast<std::int32_t>(spec.entry));
    spec.process_params = std::vector<std::uint8_t>(0x48, 0);
    TestSupport::WriteSyntheticGame(game, TestSupport::BuildSelf(spec).bytes);
    psf.AddString("TITLE_ID", kTitleId);
    if (!psf.Encode(game / "sce_sys" / "param.sfo")) {
        return Fail(error, "cannot write param.sfo");
    }
    return true;
}

} // namespace

} // namespace GameTest
