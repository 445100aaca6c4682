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
std::vector<std::uint32_t> WithFooter(const std::vector<std::uint32_t>& code, std::uint32_t stageType) {
    const std::vector<std::uint8_t> bytes = TestSupport::ProgramBytes(code, {.stage = stageType});
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Extra program i: a vertex program exporting a position made of its number, with its footer
// (llvm-mc-14 -arch=amdgcn -mcpu=bonaire: v_mov_b32 v4..v6, 0; v_mov_b32 v7, literal;
// exp pos0 v4, v5, v6, v7 done; exp param0 v4, v5, v6, v7; s_endpgm).
std::vector<std::uint32_t> ExtraProgram(std::uint32_t i) {
    return WithFooter(TestSupport::WithProgramHeader({0x7e080280, 0x7e0a0280, 0x7e0c0280, 0x7e0e02ff, 0x3f800000 + i,
                                                      0xf80008cf, 0x07060504, 0xf800020f, 0x07060504, 0xbf810000}),
                      1);
}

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
    }
    if (options.menuQuitFrame != 0) {
        psf.AddInteger("MENU_QUIT_FRAME", static_cast<std::int32_t>(options.menuQuitFrame));
    }
    if (options.menuLoop) {
        psf.AddInteger("MENU_LOOP", 1);
    }
    if (options.badBones) {
        psf.AddInteger("BAD_BONES", 1);
    }
    return psf;
}

constexpr const char* kTitleId = "CUSA09002";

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
    if (!ps) {
        return false;
    }
    const auto marker = std::find(vs->begin(), vs->end(), kMarker);
    if (marker == vs->end()) {
        return Fail(error, "the vertex program has no marker word");
    }
    const std::ptrdiff_t markerAt = marker - vs->begin();
    std::string extra;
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
        extra = fmt::format("#define EXTRA_WORDS {}\n", Initialisers(inEboot));
        std::filesystem::create_directories(game / "EXEC" / "WAD");
        std::ofstream(game / "EXEC" / "WAD" / "shaders.wad", std::ios::binary)
            .write(reinterpret_cast<const char*>(inWad.data()), static_cast<std::streamsize>(inWad.size() * 4));
    }
    TestSupport::GuestSource source;
    source.code = fmt::format(
        "#define WIDTH {}u\n#define HEIGHT {}u\n#define TURN_STEP {:.9g}f\n#define CLEAR_COLOUR 0x{:08X}u\n"
        "#define TRIANGLE_COLOUR 0x{:08X}u\n#define HELD_COLOUR 0x{:08X}u\n#define BUTTON_OPTIONS 0x8u\n"
        "#define BUTTON_CROSS 0x4000u\n#define VS_WORDS {}\n#define VS_MARKER {}u\n#define CLEAR_VS_WORDS {}\n"
        "#define PS_WORDS {}\n{}#line 1 \"game.c\"\n",
        kWidth, kHeight, kTurnStep, PackRgba(kClear), PackRgba(kTriangle), PackRgba(kHeld), Initialisers(*vs),
        markerAt, Initialisers(*clearVs), Initialisers(*ps), extra);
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
                      {"save_init", Import("sceSaveDataInitialize3", "libSceSaveData")},
                      {"save_mount", Import("sceSaveDataMount2", "libSceSaveData")}};
    source.init = "init";
    return WritePlayableProgram(game, std::move(source), GameParams(frames, stillFrame, times, options), error,
                                options.symbols);
}

bool WritePlayableProgram(const std::filesystem::path& game, TestSupport::GuestSource source, PSF psf,
                          std::string* error, std::map<std::string, std::uint64_t>* symbols) {
    // The game patches' sites (the version fingerprint among them) below the program.
    source.extra_flags += " -Wl,-z,noseparate-code";
    TestSupport::UseGameSites(source);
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

} // namespace GameTest
