/*
 * Builds and applies the start-up batch of byte patches for the chosen settings, and connects the
 * game patches to live runtime state. BuildGamePatches turns settings into a list of address,
 * expected bytes and replacement bytes; wide pictures also need a small machine-code stub, made by
 * MakeProjectionStub. InstallStartupGamePatches sets the order: links first, then the installer
 * with its menu and prompt hooks, then the debug tools if asked for, and last the batch. The
 * live-extras functions copy values changed during play back into a settings record for saving.
 */
#include "app/startup/game_patches.h"

#include <bit>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

#include "app/debug_hooks/collector.h"
#include "app/debug_hooks/debug_hooks.h"
#include "app/crash/fatal_graphics.h"
#include "app/presenter/reflex_sleep.h"
#include "app/settings/startup_settings.h"
#include "app/shell/shell.h"
#include "app/startup/game_menu_hooks.h"
#include "app/startup/prompt_model_hooks.h"
#include "diagnostics/frame_capture.h"
#include "diagnostics/live_boom.h"
#include "game/patches/extras.h"
#include "game/patches/frame_arenas.h"
#include "game/patches/installer.h"
#include "game/patches/probes.h"
#include "game/patches/runtime_links.h"
#include "game/patches/trampoline.h"
#include "gpu/gpu_thread/arena_guards.h"
#include "input/controller.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/core/linker/module.h"
#include "gpu/gpu_thread/run_frame.h"
#include "gpu/gpu_thread/submit.h"
#include "orbis/core/memory/memory_manager.h"
#include "orbis/internals/audio_out/audio_out.h"
#include "orbis/internals/kernel/time/kernel_time.h"
#include "ui/overlay.h"
#include "ui/widget_kit.h"

namespace Zeph {

namespace {

using Bytes = std::vector<u8>;
using Patches::AddValuePatch;

u32 Bits(float value) { return std::bit_cast<u32>(value); }

// Both byte runs cover the same instructions, so a replacement has to be as long as the expected
// run; shorter code is padded with nops.
void Add(std::vector<Patches::MemoryPatch>& list, u64 rva, Bytes expected, Bytes replacement) {
    list.push_back({rva, std::move(expected), std::move(replacement)});
}

constexpr u64 kProjectionSite = 0x1CC20F;
const Bytes kProjectionDivide{0xC5, 0xFA, 0x5E, 0x85, 0x2C, 0xFF, 0xFF, 0xFF};

// Tests whether a 64-bit difference, taken as signed, fits a signed 32-bit displacement. Adding
// 2^31 moves the valid range to 0..0xFFFFFFFF: -1 becomes 0x7FFFFFFF and passes, while 0x80000000
// becomes 0x100000000 and fails.
bool Fits(u64 d) { return d + 0x80000000ull <= 0xFFFFFFFFull; }

// Appends the low byte first, the order x86 uses for immediates and displacements.
void PutU32(Bytes& out, u32 value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

// One place where the game holds a picture dimension. `length` is the size of the stored value in
// bytes, and `shift` is 1 where the game keeps half the dimension, such as 960 for 1920.
struct ResolutionSite {
    u64 rva;
    u32 length;
    bool width;
    u32 shift;
};

constexpr ResolutionSite kResolutionSites[14] = {
    {0x1F0C5B, 4, true, 0},  {0x1F0C63, 4, false, 0}, {0x1F0C6C, 2, true, 0},  {0x1F0C73, 2, false, 0},
    {0x1643E3, 4, false, 0}, {0x1643F0, 4, true, 0},  {0x1FF889, 4, true, 0},  {0x1FF88F, 4, false, 0},
    {0x3C46B4, 4, true, 0},  {0x3C46B8, 4, false, 0}, {0x16BB72, 4, false, 0}, {0x20965D, 4, false, 0},
    {0x3F2A3C, 4, true, 1},  {0x3F2A40, 4, false, 1},
};

} // namespace

// The stub repeats the displaced divide, multiplies the result by `factor` and jumps back behind
// the patched site. The caller must still write the jump that leads into it.
u64 MakeProjectionStub(Core::MemoryManager& memory, float factor) {
    const u64 base = Patches::GameBase;
    u64 stub = 0;
    if (memory.MapMemory(&stub, base, 0x4000, Core::MemoryProt::CpuReadWrite, Core::MemoryMapFlags::NoFlags,
                         Core::VMAType::SystemFlexible, "zeph ultrawide projection") != 0 ||
        stub == 0) {
        throw std::runtime_error("Map ultrawide projection");
    }
    // A rel32 jump counts from the end of its own instruction. The stub's jump ends 21 bytes in
    // and returns to 0x1CC217, just past the 8-byte divide; the site's 5-byte jump ends at
    // 0x1CC214.
    const u64 back = base + 0x1CC217 - (stub + 21);
    const u64 there = stub - (base + 0x1CC214);
    if (!Fits(back) || !Fits(there)) {
        throw std::runtime_error("Ultrawide projection stub out of rel32 range");
    }
    // Layout: divide at 0, multiply at 8, jump at 16, factor at 21. The multiply reads its operand
    // relative to its own end, 16 + 5 = 21, so adding or removing code bytes means changing that 5
    // and the 21 used for `back`.
    Bytes code = kProjectionDivide;
    for (const u8 b : {0xC5, 0xFA, 0x59, 0x05, 0x05, 0x00, 0x00, 0x00, 0xE9}) {
        code.push_back(b);
    }
    PutU32(code, static_cast<u32>(back));
    PutU32(code, Bits(factor));
    std::memcpy(reinterpret_cast<void*>(stub), code.data(), code.size());
    // The page becomes executable only after the code is copied, and loses write access in the
    // same step.
    if (memory.Protect(stub, 0x4000, Core::MemoryProt::CpuRead | Core::MemoryProt::CpuExec) != 0) {
        throw std::runtime_error("Protect ultrawide projection");
    }
    return stub;
}

std::vector<Patches::MemoryPatch> BuildGamePatches(const Settings& s, u64 arena_total,
                                                   const std::function<u64(float factor)>& projection_stub) {
    // Row 4 stands for the game's built-in size, for which no resolution sites are patched. An
    // index outside the table, including a negative one that turns huge in the cast, falls back to
    // it.
    const std::size_t row_index = static_cast<std::size_t>(s.resolution) < kResolutions.size() ? s.resolution : 4;
    const ResolutionRow& row = kResolutions[row_index];
    const u32 w = static_cast<u32>(row.width);
    const u32 h = static_cast<u32>(row.height);
    std::vector<Patches::MemoryPatch> list;

    // The save list changes as a set: the highest index compared goes from 31 to 63, the size from
    // 0x440 to 0x840 bytes and the count from 34 to 66. Both sizes are 32 bytes per record (34 *
    // 32 = 1088, 66 * 32 = 2112), so one cannot change without the others.
    Add(list, 0x210A76, {0x83, 0x7F, 0x20, 0x1F}, {0x83, 0x7F, 0x20, 0x3F});
    for (const u64 rva : {0x21E3CD, 0x21E42F}) {
        Add(list, rva, {0xBF, 0x40, 0x04, 0x00, 0x00}, {0xBF, 0x40, 0x08, 0x00, 0x00});
    }
    for (const u64 rva : {0x21E3E8, 0x21E446}) {
        Add(list, rva, {0xB9, 0x22, 0x00, 0x00, 0x00}, {0xB9, 0x42, 0x00, 0x00, 0x00});
    }
    for (const u64 rva : {0xDB, 0x115, 0x13C, 0x31A, 0x34F, 0x37A}) {
        AddValuePatch(list, rva, 0xB0000000u, 0x76000000u, 4);
    }

    if (row_index != 4) {
        for (const ResolutionSite& site : kResolutionSites) {
            // Expected and new values are shifted alike: a half-width site at 2560 expects 960 and
            // receives 1280.
            const u32 old_value = (site.width ? 1920u : 1080u) >> site.shift;
            const u32 new_value = (site.width ? w : h) >> site.shift;
            AddValuePatch(list, site.rva, old_value, new_value, site.length);
        }
        // Compares the shape with 16:9 in whole numbers, signed so that narrower shapes come out
        // negative. The margin of 9 accepts rounded sizes: 1366x768 gives 12294 - 12288 = 6 and
        // keeps the game's aspect, while 3440x1440 gives 7920.
        const s64 d = 9 * s64{w} - 16 * s64{h};
        if (d < -9 || d > 9) {
            const u32 aspect = Bits(static_cast<float>(w) / static_cast<float>(h));
            const bool standard = row.group == AspectGroup::Standard4x3;
            AddValuePatch(list, 0x1F0C77, 0x3FE38E39u, aspect, 4);
            // 0x3FE38E39 is 16/9 as a float. For the 4:3 group this second copy is one float step
            // above the first: 0x3FAAAAAB becomes 0x3FAAAAAC for an exact 4:3.
            AddValuePatch(list, 0x1F0C7B, 0x3FE38E39u, aspect + (standard ? 1 : 0), 4);
            if (d >= 10) {
                // How much wider than 16:9 the picture is: 3440x1440 gives 30960 / 23040 =
                // 1.34375, which turns the 32.0 below into 43.0.
                const float factor = static_cast<float>(9.0 * w) / static_cast<float>(16.0 * h);
                AddValuePatch(list, 0xC0339, Bits(32.0f), Bits(32.0f * factor), 4);
                // This call maps memory while the list is still being built, so building a wide
                // batch has an effect even before the batch is applied.
                const u64 stub = projection_stub(factor);
                // A 5-byte jump and a 3-byte nop fill the 8 bytes of the divide exactly, leaving
                // no partial instruction behind.
                Bytes site{0xE9};
                PutU32(site, static_cast<u32>(stub - (Patches::GameBase + 0x1CC214)));
                for (const u8 b : {0x0F, 0x1F, 0x00}) {
                    site.push_back(b);
                }
                Add(list, kProjectionSite, kProjectionDivide, site);
            }
        }
    }

    // Replaced at every resolution, the built-in one included: a height of 1080 gives about 122.88
    // and 2160 about 245.76.
    AddValuePatch(list, 0x356F70, Bits(96.0f), Bits(static_cast<float>(h) * 0.11377777f), 4);
    for (const u64 rva : {0x196CB1, 0x196D24}) {
        Add(list, rva, {0x2C}, {0x2D});
    }
    // The patched field has 32 bits, so `arena_total` must stay below 4 GiB.
    AddValuePatch(list, 0x3CD918, 0x50000000u, static_cast<u32>(arena_total), 4);
    if (s.msaa != 2) {
        // The game stores the sample count as a power of two, so 4 becomes 2 and 8 becomes 3. The
        // count itself must be a power of two; 2 needs no patch because the stored 1 already means
        // it.
        AddValuePatch(list, 0x3CDCD0, 1, static_cast<u32>(std::countr_zero(static_cast<u32>(s.msaa))), 4);
    }
    if (s.fps != 60) {
        // Only the displacement of the address load changes: it now yields 0x35DD04 instead of
        // 0x3CDC80.
        Add(list, 0x8FF0A, {0x48, 0x8D, 0x05, 0x6F, 0xDD, 0x33, 0x00}, {0x48, 0x8D, 0x05, 0xF3, 0xDD, 0x2C, 0x00});
        // At 120 the scale is 2, so 400 becomes 800 and 4 becomes 8.
        const float scale = static_cast<float>(s.fps) / 60.0f;
        AddValuePatch(list, 0x35DCA8, Bits(400.0f), Bits(400.0f * scale), 4);
        AddValuePatch(list, 0x35DCAC, Bits(4.0f), Bits(4.0f * scale), 4);
    }
    if (s.skip_intro) {
        // Turns a conditional jump into an unconditional one with the same target.
        Add(list, 0x184940, {0x75, 0x34}, {0xEB, 0x34});
        // The new body stores 1 in the variable at 0x1A79258 and returns 1. It needs the 6 bytes
        // of padding after the old return, which is why they are part of the expected bytes.
        Add(list, 0xC8430, {0x48, 0x8D, 0x05, 0xA5, 0x5B, 0x38, 0x00, 0x8B, 0x00, 0xC3, 0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00},
            {0xC7, 0x05, 0x1E, 0x0E, 0x9B, 0x01, 0x01, 0x00, 0x00, 0x00, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3});
        // This patch and the next work as a pair. The call that went to 0xB4C80 now goes to
        // 0x212290, formerly 15 bytes of nops, where new code stores 1 at 0x1A79258 and jumps on
        // to 0xB4C80. Applied alone, this one would call into padding.
        Add(list, 0x1B36A, {0xE8, 0x11, 0x99, 0x09, 0x00}, {0xE8, 0x21, 0x6F, 0x1F, 0x00});
        Add(list, 0x212290, Bytes(15, 0x90),
            {0xC7, 0x05, 0xBE, 0x6F, 0x86, 0x01, 0x01, 0x00, 0x00, 0x00, 0xE9, 0xE1, 0x29, 0xEA, 0xFF});
    }
    if (s.skip_videos) {
        // The branch now lands 8 bytes earlier, at 0x1B2E7, exactly on the instructions the next
        // patch replaces with a load of 1 into ecx. Both paths therefore reach 0x1B2EF with the
        // same value.
        Add(list, 0x1B2A3, {0x75, 0x4A}, {0x75, 0x42});
        Add(list, 0x1B2E7, {0x85, 0xC0, 0x0F, 0x95, 0xC0, 0x0F, 0xB6, 0xC8}, {0xB9, 0x01, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90});
    }
    if (s.cinematics_4k) {
        AddValuePatch(list, 0x1F2D69, 1920, 3840, 4);
        AddValuePatch(list, 0x1F2D6E, 1080, 2160, 4);
        AddValuePatch(list, 0x2E1C53, 42, 51, 4);
        AddValuePatch(list, 0x2E1C67, 1920, 3840, 4);
        AddValuePatch(list, 0x2E1C71, 1088, 2160, 4);
        AddValuePatch(list, 0x1F24BB, 1080, 2160, 4);
        AddValuePatch(list, 0x1F24C0, 1080, 2160, 4);
        const std::pair<u64, u32> sites[3] = {{0x1F2095, 0x0188B1E1}, {0x1F21F1, 0x0188B085}, {0x1F2CCA, 0x0188A5AC}};
        for (const auto& [a, d] : sites) {
            Bytes expected{0xC1, 0xE1, 0x13, 0x48, 0x8B, 0x1D};
            PutU32(expected, d);
            for (const u8 b : {0x48, 0x63, 0xF1, 0x48, 0x01, 0xDE, 0xBA, 0x00, 0x08, 0x00, 0x00}) {
                expected.push_back(b);
            }
            // The offset computed by shifting ecx gives way to a fixed 0x900000, matching the
            // value patched in at 0x1F2C07 below. Two nops stand where the 3-byte shift was, so
            // the load after them ends one byte earlier and needs a displacement of d + 1 to reach
            // the same variable.
            Bytes replacement{0x90, 0x90, 0x48, 0x8B, 0x1D};
            PutU32(replacement, d + 1);
            for (const u8 b : {0x48, 0x8D, 0xB3, 0x00, 0x00, 0x90, 0x00, 0xBA, 0x00, 0x00, 0x10, 0x00}) {
                replacement.push_back(b);
            }
            Add(list, a, std::move(expected), std::move(replacement));
            AddValuePatch(list, a + 35, 1, 2, 4);
            AddValuePatch(list, a + 40, 0x80000, 0x100000, 4);
        }
        AddValuePatch(list, 0x1F2C07, 0x980000, 0x900000, 4);
    }
    return list;
}

// Mostly hands over addresses and functions rather than values, so the patches read current state.
// It runs before the installer so that patched code finds its links in place.
void LinkGamePatches() {
    Patches::RuntimeLinks& links = Patches::Links;
    links.submit_count = &GpuThread::SubmitCounter;
    links.captured_submit = &GpuThread::LastCapturedSubmit;
    links.back_pressure_waits = &GpuThread::BackPressure.waits;
    links.back_pressure_us = &GpuThread::BackPressure.waitedUs;
    links.resting_arenas = GpuThread::SpareRangeRecords;
    links.release_arena_guards = &LiveBoom::ReleaseGuardsOnFlip;
    links.tsc_frequency = &Libraries::Kernel::sceKernelGetTscFrequency;
    links.reflex_sleep = [] { Presenter::ReflexSleep(Presenter::RunningPacer(), &FatalGraphicsError); };
    // `made` is read with acquire before the relaxed read, so the other field is seen as it was
    // when the renderer was published. Until then the answer is false; mirror_end uses the same
    // order and falls back to its default.
    links.low_vram_gpu = [] {
        return GpuThread::PublishedRenderer.made.load(std::memory_order_acquire) &&
               GpuThread::PublishedRenderer.lowVram.load(std::memory_order_relaxed);
    };
    links.mirror_end = [] {
        return GpuThread::PublishedRenderer.made.load(std::memory_order_acquire)
                   ? GpuThread::PublishedRenderer.mirrorEnd.load(std::memory_order_relaxed)
                   : Patches::kDefaultMirrorEnd;
    };
}

void InstallStartupGamePatches(Core::Module& module, const Settings& s, bool debug) {
    LinkGamePatches();
    // Uses the same fallback row as BuildGamePatches, so the installer and the batch agree on the
    // picture size.
    const ResolutionRow& row = kResolutions[static_cast<std::size_t>(s.resolution) < kResolutions.size() ? s.resolution : 4];
    Patches::InstallSettings install;
    install.width = row.width;
    install.height = row.height;
    install.fps = s.fps;
    install.cinematics_4k = s.cinematics_4k;
    install.nvidia_reflex = s.nvidia_reflex;
    install.user_folder = UserFolder();
    // The menu and prompt hooks must be in `install` before InstallGamePatches receives it.
    AddGameMenu(install, s);
    AddPromptModels(install);
    Patches::InstallGamePatches(module, install);
    // The tool names addresses relative to the game image and reads the allocation records.
    if (debug) {
        // A frame the external tool steps runs with the step its request names as frame time.
        Patches::Links.frame_step_override = &FrameCapture::ProcessCapture().Desc().step;
        SetupDebugHooks(module.base_virtual_addr, module.memory);
        const bool collect = Common::DebugSwitch("ZEPH_LIVE_BOOM");
        LiveBoom::ProcessModel().Start(module.base_virtual_addr, collect);
        // The game's bump allocations are traced into LiveBoom's allocation records while its
        // applied flags ask for them.
        Probes::AllocationRecords = [](u64 address, u64 allocator, u32 size, u32 caller, u32 thread) {
            LiveBoom::ProcessModel().RecordAllocation(address, allocator, size, caller, thread);
        };
        Probes::LiveBoomFlags = &LiveBoom::ModeWord;
        LiveBoom::StartGuards();
        if (collect) {
            // Handlers that start later would otherwise see every guard fault first.
            LiveBoom::RequestHandlerFront();
            // The stop function is stored before the collector starts, so a running collector has
            // it in place.
            LiveBoom::ProcessModel().stopHook.store(&LiveBoom::StopCollector);
            LiveBoom::StartCollector();
        }
    }

    const DirectMemoryBudget budget = ComputeDirectMemoryBudget(row.width, row.height, s.msaa);
    Core::MemoryManager* memory = module.memory;
    const auto stub = [memory](float factor) {
        // Reached only for pictures wider than 16:9, so a module without a memory manager can
        // still start at other shapes.
        if (memory == nullptr) {
            throw std::runtime_error("Map ultrawide projection");
        }
        return MakeProjectionStub(*memory, factor);
    };
    const std::vector<Patches::MemoryPatch> list =
        BuildGamePatches(s, static_cast<u64>(budget.total_mib) << 20, stub);
    Patches::ApplyMemoryPatches(module, list.data(), list.size(), "game");
    if (debug) {
        Common::Log::WriteLine(fmt::format("Applied {} game patch sites: {} at {:.2f} fps; 64 manual saves",
                                           list.size(), row.name, static_cast<float>(s.fps) / 60.0f * 59.94f));
    }
}

// Registers functions that read the values at the time of each snapshot. The save function owns
// its copy of the path, since it runs after this call has returned.
void ConnectLiveExtras(const std::filesystem::path& user_folder) {
    Patches::LiveExtrasSources sources;
    sources.vibration = [] { return static_cast<u32>(Input::VibrationStrength.load()); };
    sources.mute_in_background = [] { return Libraries::AudioOut::IsMuted(); };
    // The controls screen changes these two in the UI's own values.
    sources.prompt_style = [] { return static_cast<u32>(UiKit::PromptStyle.load()); };
    sources.keep_mouse_cursor_hidden = [] { return Overlay::KeepCursorHidden.load() != 0; };
    sources.save = [path = user_folder / "settings" / "config.cfg"](const Patches::LiveExtras& live) {
        // Starts from a default record and fills in the live values; just the entries
        // ExtraConfigEntries picks from it are passed to SaveConfig.
        Settings record;
        CaptureLiveExtras(record, live);
        const auto entries = ExtraConfigEntries(record);
        SaveConfig(path, entries);
    };
    Patches::SetLiveExtrasSources(std::move(sources));
}

void CaptureLiveExtras(Settings& s) { CaptureLiveExtras(s, Patches::CurrentLiveExtras()); }

void CaptureLiveExtras(Settings& s, const Patches::LiveExtras& live) {
    s.vibration = static_cast<s32>(live.vibration);
    s.mute_in_background = live.mute_in_background;
    s.controller_prompts = static_cast<s32>(live.prompt_style);
    s.keep_mouse_cursor_hidden = live.keep_mouse_cursor_hidden;
    // Position is the only link between a switch and its field, so this order must match that of
    // `live.flags`. A new switch needs the same index in both and a larger count here and in the
    // loop.
    bool* const fields[11] = {&s.cheat_infinite_health, &s.cheat_infinite_magic, &s.cheat_infinite_item,
                              &s.cheat_infinite_rage,   &s.cheat_max_red_orbs,   &s.cheat_infinite_double_jumps,
                              &s.cheat_unlock_chaos,    &s.cheat_auto_qte,       &s.motion_blur,
                              &s.depth_of_field,        &s.bloom};
    for (std::size_t i = 0; i < 11; ++i) {
        *fields[i] = live.flags[i] != 0;
    }
}

} // namespace Zeph
