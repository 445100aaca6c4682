/*
 * Turns tables of hook sites into one batch of code changes to the loaded game. Each table row
 * passes through Install, which makes the trampoline at once but only queues the detour.
 * InstallGamePatches picks the rows from the settings, debug switches and bytes found in the
 * image, then adds the stubs and the grading call and applies the whole list with a single
 * ApplyMemoryPatches call. Trampolines and capture writers must therefore be ready before that
 * call, since the game can enter a hook once its site is changed. The extras follow as a separate
 * step.
 */
#include "game/patches/installer.h"

#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "game/patches/code_stubs.h"
#include "game/patches/draw_log.h"
#include "game/patches/extras.h"
#include "game/patches/frame_arenas.h"
#include "game/patches/frame_timing.h"
#include "game/patches/gameplay_fixes.h"
#include "game/patches/hooks.h"
#include "game/patches/light_log.h"
#include "game/patches/memory_patch.h"
#include "game/patches/occlusion.h"
#include "game/patches/probes.h"
#include "game/patches/trampoline.h"
#include "orbis/common/debug.h"
#include "orbis/common/log.h"
#include "orbis/core/linker/module.h"

namespace Zeph::Patches {

namespace {

using Bytes = std::vector<u8>;

// A detour row: the site, the prologue the trampoline copies (none: the hook replaces the
// function), the rel32 branch to re-aim in it, the hook and where its trampoline goes.
struct HookRow {
    // Offset from the image base, not an absolute address; Holds adds the base itself.
    u64 rva;
    Bytes prologue;
    // Offset of the branch's first opcode byte within the prologue, 0 when there is none to
    // re-aim. The first kFrameLoop row has 11, where its 0xE8 call starts; the first kLightProbes
    // row has 8, where a two-byte conditional jump starts.
    u32 call;
    const void* hook;
    // Null for rows that replace a function whole. A row with a prologue needs a valid pointer,
    // because Install::Trampoline writes through it.
    u64* trampoline;
};

// These macros fill the last two fields of a HookRow, so they must stay at the end of the
// initializer. OWN leaves the trampoline null and so fits only rows whose prologue is empty.
#define PASS(name) reinterpret_cast<const void*>(&ZephHook_##name), &ZephTrampoline_##name
#define HOOK(function, name) reinterpret_cast<const void*>(&function), &ZephTrampoline_##name
#define OWN(function) reinterpret_cast<const void*>(&function), nullptr

// These four prologues are shared between rows and must stay above the tables: objects in one
// source file are initialized in order of definition, and the rows copy the bytes while they are
// built.
const Bytes kSave20_88{0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55,
                       0x41, 0x54, 0x53, 0x48, 0x81, 0xEC, 0x88, 0x00, 0x00, 0x00};
const Bytes kSave17_18{0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41,
                       0x55, 0x41, 0x54, 0x53, 0x48, 0x83, 0xEC, 0x18};
const Bytes kSave17_28{0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41,
                       0x55, 0x41, 0x54, 0x53, 0x48, 0x83, 0xEC, 0x28};
const Bytes kSave17_58{0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41,
                       0x55, 0x41, 0x54, 0x53, 0x48, 0x83, 0xEC, 0x58};

// Trampolines are made in this order, then the seven rows are added in the table's order.
const HookRow kFrameLoop[7] = {
    {0x1ef9e0, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x56, 0x53, 0x48, 0x83, 0xEC, 0x10, 0xE8, 0xB0, 0xA5, 0x0F, 0x00}, 11,
     HOOK(FrameDeltaHook, FrameDelta)},
    {0x1ea670,
     {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x53, 0x50, 0x41, 0x89, 0xFE, 0xE8, 0x1E, 0xF9, 0x0F, 0x00}, 13,
     HOOK(FrameUpdateHook, FrameUpdate)},
    {0x1f0f00, {}, 0, OWN(FlipArenasHook)},
    {0x1efe10, {}, 0, OWN(FramePeriodHook)},
    {0x1a5e30, {}, 0, OWN(JobSpinWaitHook)},
    {0x168f00, kSave20_88, 0, HOOK(SnapshotOcclusionQueries, SnapshotOcclusionQueries)},
    {0x169870,
     {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x53, 0x48, 0x81, 0xEC, 0x38, 0x02, 0x00,
      0x00},
     0, HOOK(FillOcclusionResults, FillOcclusionResults)},
};
// Indexes into kFrameLoop. Rows 2, 3 and 4 are left out because they have no prologue and need no
// trampoline.
constexpr int kFrameLoopTrampolineOrder[4] = {1, 0, 5, 6};

const HookRow kReflex{0x1eec40, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x53, 0x50},
                      0, HOOK(ReflexSleepHook, ReflexSleep)};

const HookRow kGameplayFixes[9] = {
    {0x156d10,
     {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x53, 0x48, 0x81, 0xEC, 0xB8, 0x00, 0x00,
      0x00},
     0, HOOK(RetryGroundProbe, RetryGroundProbe)},
    {0x597a0,
     {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x53, 0x48, 0x81, 0xEC, 0x38, 0x03, 0x00,
      0x00},
     0, HOOK(CheckStepLift, CheckStepLift)},
    {0x9ac00, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x53, 0x48, 0x83, 0xEC, 0x78},
     0, HOOK(ApplyStepLift, ApplyStepLift)},
    {0x9fd20, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x56, 0x53, 0x48, 0x83, 0xEC, 0x10, 0x49, 0x89, 0xF6, 0x48, 0x89, 0xFB},
     0, HOOK(UprightAnchor, UprightAnchor)},
    {0x970f0, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x54, 0x53, 0x48, 0x83, 0xEC, 0x40}, 0,
     HOOK(BeginAnchorHold, BeginAnchorHold)},
    {0x11180, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x53, 0x48, 0x83, 0xEC, 0x18, 0x48, 0x89, 0xFB}, 0,
     HOOK(ActivateStreamedArea, ActivateStreamedArea)},
    {0x12bce0, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x53, 0x48, 0x83, 0xEC, 0x38},
     0, HOOK(LimitTimedStep, LimitTimedStep)},
    {0x14f890, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x54, 0x53, 0x48, 0x83, 0xEC, 0x10}, 0,
     HOOK(KeepIndexedFloat, KeepIndexedFloat)},
    {0x1db8d0, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x53, 0x50, 0x49, 0x89, 0xD7, 0x49, 0x89, 0xF6}, 0,
     HOOK(StopPushBlockSound, StopPushBlockSound)},
};

// The second prologue must end on a whole instruction: its first two take 5 + 8 = 13 bytes, one
// short of the 14 checked for a detour, so the third is included and makes 21.
const HookRow kFrameFraction[2] = {
    {0x800f0, kSave20_88, 0, HOOK(BeginFrameFractionMove, BeginFrameFractionMove)},
    {0x5f920,
     {0xC5, 0xF8, 0x28, 0x46, 0x30, 0xC5, 0xF8, 0x5C, 0x87, 0xA0, 0x00, 0x00, 0x00, 0xC5, 0xF8, 0x58, 0x8F, 0xE0, 0x02,
      0x00, 0x00},
     0, HOOK(BlendFrameFractionMove, BlendFrameFractionMove)},
};

const HookRow kExposure{0x2c1c80, kSave17_28, 0, HOOK(SmoothExposure, SmoothExposure)};
const HookRow kIntroMovie{0x1eb770,
                          {0x55, 0x48, 0x89, 0xE5, 0x41, 0x56, 0x53, 0x49, 0x89, 0xF6, 0x48, 0x89, 0xFB, 0x31, 0xC0},
                          0, HOOK(OpenIntroMovie, OpenIntroMovie)};
const HookRow kTracers[2] = {{0x1aabe0, {}, 0, OWN(Probes::TracedBumpAllocate4)}, {0x1aab20, {}, 0, OWN(Probes::TracedBumpAllocate3)}};

const HookRow kShadowProbes[5] = {
    {0x1c7d70, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x53, 0x50, 0x48, 0x89, 0xF3},
     0, HOOK(Probes::ShadowProbe1, ShadowProbe1)},
    {0x1c8280, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x54, 0x53, 0x49, 0x89, 0xFE}, 0,
     HOOK(Probes::ShadowProbe2, ShadowProbe2)},
    {0x1c8d80, {0x55, 0x48, 0x89, 0xE5, 0x53, 0x50, 0x48, 0x89, 0xFB, 0x48, 0x8B, 0x03, 0xFF, 0x48, 0x2C}, 0,
     HOOK(Probes::ShadowProbe3, ShadowProbe3)},
    {0x1f1540, kSave17_18, 0, HOOK(Probes::ShadowProbe4, ShadowProbe4)},
    {0x1f5b90, kSave17_18, 0, HOOK(Probes::ShadowProbe5, ShadowProbe5)},
};

const HookRow kDrawProbes[4] = {
    {0x23a230, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x53, 0x50, 0x49, 0x89, 0xD7, 0x41, 0x89, 0xF6}, 0,
     HOOK(Probes::DrawProbe1, DrawProbe1)},
    {0x23a170, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x56, 0x53, 0x41, 0x89, 0xF6, 0x48, 0x89, 0xFB, 0x48, 0x8B, 0x4B, 0x08},
     0, HOOK(Probes::DrawProbe2, DrawProbe2)},
    {0x23a380, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x54, 0x53, 0x41, 0x89, 0xCE}, 0,
     HOOK(Probes::DrawProbe3, DrawProbe3)},
    {0x1a2aa0, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x53, 0x48, 0x81, 0xEC, 0x08, 0xC0, 0x00, 0x00}, 0,
     HOOK(Probes::FrameMarkProbe, FrameMarkProbe)},
};

const HookRow kLightProbes[3] = {
    {0x2e2690, {0x55, 0x41, 0x56, 0x53, 0x31, 0xC0, 0x85, 0xC9, 0x0F, 0x84, 0x07, 0x02, 0x00, 0x00}, 8,
     HOOK(Probes::LightQueryLog, LightQueryLog)},
    {0x1c4860, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x53, 0x48, 0x83, 0xEC, 0x68},
     0, HOOK(Probes::LightChunkLog, LightChunkLog)},
    {0x1a6080, kSave17_28, 0, HOOK(Probes::LightSetLog, LightSetLog)},
};

const HookRow kMenu[2] = {
    {0x154c40,
     {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x53, 0x48, 0x83, 0xEC, 0x28, 0x49, 0x89,
      0xFE},
     0, PASS(OnScriptLoaded)},
    {0x154970,
     {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x53, 0x48, 0x83, 0xEC, 0x68, 0x48, 0x89,
      0xFB},
     0, PASS(OnMenuCommand)},
};

const HookRow kResourceLoaded{0x1ea220, {}, 0, OWN(PromptModels::RegisterGameResource)};
// Kept apart from the row because kResourceLoaded has an empty prologue, which tells Install to
// make no trampoline. These bytes serve only to recognise the site.
const Bytes kResourceLoadedSite{0x48, 0x89, 0xF0, 0x48, 0x89, 0xF9, 0x0F, 0xB6,
                                0x10, 0x48, 0x8D, 0x35, 0xB0, 0xA5, 0x3D, 0x01};
const HookRow kResourceReleased{
    0x1c80b0, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x56, 0x53, 0x48, 0x89, 0xFB, 0xC7, 0x43, 0x18, 0xFF, 0xFF, 0xFF, 0xFF},
    0, PASS(OnResourceReleased)};
const HookRow kPromptText{0xf9c00, kSave17_58, 0, PASS(OnPromptTextCreated)};
const HookRow kLabels[2] = {
    {0xf3b80, {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x53, 0x48, 0x83, 0xEC, 0x38},
     0, PASS(RefreshLabels)},
    {0xfe9d0, kSave17_58, 0, PASS(ScalePromptGlyph)},
};

#undef PASS
#undef OWN
#undef HOOK

// 17 bytes; the replacement built in InstallGamePatches has to fill exactly this length.
const Bytes kGradingSite{0x48, 0x8D, 0x3D, 0xB6, 0x45, 0x30, 0x00, 0xBE, 0x20,
                         0x00, 0x00, 0x00, 0xE8, 0xDC, 0x01, 0x16, 0x00};
constexpr u64 kPowerUpCallee = 0x154150;
// The closing 0 is compared too, so a longer word that merely begins with these letters does not
// match.
const Bytes kStartButton{'S', 't', 'a', 'r', 't', 'B', 'u', 't', 't', 'o', 'n', 0};

// Returns the row with the runtime's hook in place of the default one, or unchanged while the
// target's hook is null. Hook and trampoline pointer change together, so the trampoline address
// lands where the chosen hook looks for it. A target for a row with a prologue must bring a
// non-null trampoline pointer.
HookRow With(const HookRow& row, const HookTarget& target) {
    HookRow out = row;
    if (target.hook != nullptr) {
        out.hook = target.hook;
        out.trampoline = target.trampoline;
    }
    return out;
}

class Install {
public:
    explicit Install(const PatchImage& image) : image_(image) {}

    // Stores the trampoline's address where the hook reads it. An empty prologue is skipped, which
    // also keeps the null pointer of an OWN row from being written through.
    void Trampoline(const HookRow& row) {
        if (!row.prologue.empty()) {
            *row.trampoline = MakeTrampoline(row.rva, row.prologue.data(), row.prologue.size(), row.call);
        }
    }
    // Only queues the site; the game's code stays as it is until InstallGamePatches applies the
    // batch.
    void Detour(const HookRow& row) { detours.push_back({row.rva, row.hook}); }
    void Row(const HookRow& row) {
        Trampoline(row);
        Detour(row);
    }
    // Makes the trampolines of the whole table before queuing its first detour. The count must
    // match the array, as nothing here checks it.
    void Table(const HookRow* rows, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            Trampoline(rows[i]);
        }
        for (std::size_t i = 0; i < count; ++i) {
            Detour(rows[i]);
        }
    }
    // Whether the image holds these bytes at rva inside a loadable segment.
    bool Holds(u64 rva, const Bytes& bytes) const {
        // The range test comes first, so that memcmp reads only bytes inside a loadable segment.
        return RangeInLoadable(image_, rva, bytes.size(), false) &&
               std::memcmp(reinterpret_cast<const void*>(image_.base + rva), bytes.data(), bytes.size()) == 0;
    }

    std::vector<DetourEntry> detours;

private:
    // Held by reference, so the image must outlive this object; InstallGamePatches declares it
    // first.
    const PatchImage& image_;
};

} // namespace

// Lists the expected bytes whatever the settings are, so optional sites appear too. Rows without a
// prologue add nothing, which is why kTracers is absent. A new table with prologues has to be
// added here by hand, with its row count.
std::vector<CheckedSite> CheckedSitesForTest() {
    std::vector<CheckedSite> out;
    const auto rows = [&out](const HookRow* table, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!table[i].prologue.empty()) {
                out.push_back({table[i].rva, table[i].prologue});
            }
        }
    };
    rows(kFrameLoop, 7);
    rows(&kReflex, 1);
    rows(kGameplayFixes, 9);
    rows(kFrameFraction, 2);
    rows(&kExposure, 1);
    rows(&kIntroMovie, 1);
    rows(kShadowProbes, 5);
    rows(kDrawProbes, 4);
    rows(kLightProbes, 3);
    rows(kMenu, 2);
    out.push_back({kResourceLoaded.rva, kResourceLoadedSite});
    rows(&kResourceReleased, 1);
    rows(&kPromptText, 1);
    rows(kLabels, 2);
    // The same offset is written out again in InstallGamePatches where the text is looked for;
    // change both together, as with the grading site below.
    out.push_back({0x350ff5, Bytes(kStartButton.begin(), kStartButton.end())});
    out.push_back({0x166003, kGradingSite});
    AppendStubSites(out);
    return out;
}

// The products are taken in 64 bits so that large sizes cannot overflow. 1366 x 768 gives 12294 -
// 12288 = 6 and counts as 16:9, so the result is 0; 2560 x 1080 gives 5760 and a result of about
// 5.33; 1280 x 800 gives -1280 and a result of -1.6. A height of 0 or less returns 0 before the
// division.
float AspectOffsetFor(s32 width, s32 height) {
    const s64 d = 9 * s64{width} - 16 * s64{height};
    if (height <= 0 || (d > -10 && d < 10)) {
        return 0.0f;
    }
    return 9.0f * static_cast<float>(width) / static_cast<float>(height) - 16.0f;
}

void InstallGamePatches(Core::Module& module, const InstallSettings& settings) {
    // Set before any hook can run, because hooks such as RegisterGameResource add their offsets to
    // it.
    GameBase = module.base_virtual_addr;
    const PatchImage image = ImageOf(module);
    const u32 debug = Common::DebugLevel();
    // The per-frame trace event is a USDT probe: nothing to register on this host.
    TargetFrameRate = static_cast<float>(settings.fps) / 60.0f * 59.94f;

    Install in(image);
    // This table does not go through Install::Table because its trampolines are made in an order
    // of their own, while the detours keep the table's order.
    for (const int i : kFrameLoopTrampolineOrder) {
        in.Trampoline(kFrameLoop[i]);
    }
    for (const HookRow& row : kFrameLoop) {
        in.Detour(row);
    }
    if (settings.nvidia_reflex) {
        in.Row(kReflex);
    }
    in.Table(kGameplayFixes, 9);
    // At exactly 60 fps these two sites stay untouched.
    if (settings.fps > 60) {
        in.Table(kFrameFraction, 2);
    }
    AspectOffset = AspectOffsetFor(settings.width, settings.height);
    in.Row(kExposure);
    if (settings.cinematics_4k) {
        in.Row(kIntroMovie);
    }
    if (debug > 0) {
        in.Table(kTracers, 2);
    }
    // The ring and the writer are set up while the detours are still only queued, so they precede
    // the first call into a probe.
    if (Common::DebugLevel2Switch("ZEPH_SHADOW")) {
        in.Table(kShadowProbes, 5);
        Probes::ShadowRing();
        Probes::EnableShadowCapture();
        Probes::StartCaptureWriter(&Probes::ShadowWriter, Probes::CaptureFileName(settings.user_folder, "shadow"));
    }
    if (Common::DebugLevel2Switch("ZEPH_DRAWLOG")) {
        in.Table(kDrawProbes, 4);
        Probes::DrawLogRing();
        Probes::StartCaptureWriter(&Probes::DrawLogWriter, Probes::CaptureFileName(settings.user_folder, "draws"));
    }
    if (Common::DebugLevel2Switch("ZEPH_LIGHTLOG")) {
        in.Table(kLightProbes, 3);
    }
    // Calling an empty std::function would throw, hence the test.
    if (settings.load_option_values) {
        settings.load_option_values();
    }
    const HookRow menu[2] = {With(kMenu[0], settings.menu_script_loaded), With(kMenu[1], settings.menu_command)};
    in.Table(menu, 2);
    // The prompt sites are optional: another build skips them instead of failing.
    if (in.Holds(kResourceLoaded.rva, kResourceLoadedSite)) {
        in.Detour(With(kResourceLoaded, settings.resource_loaded));
        if (in.Holds(kResourceReleased.rva, kResourceReleased.prologue)) {
            in.Row(With(kResourceReleased, settings.resource_released));
        }
        if (in.Holds(kPromptText.rva, kPromptText.prologue)) {
            in.Row(With(kPromptText, settings.prompt_text_created));
            // Both label sites must match, since the two are installed as a pair or not at all.
            if (in.Holds(kLabels[0].rva, kLabels[0].prologue) && in.Holds(kLabels[1].rva, kLabels[1].prologue)) {
                const HookRow labels[2] = {With(kLabels[0], settings.refresh_labels),
                                           With(kLabels[1], settings.scale_prompt_glyph)};
                in.Table(labels, 2);
            }
            PromptModels::StartButtonTextFound = in.Holds(0x350ff5, kStartButton);
        }
    }

    std::vector<MemoryPatch> hooks;
    for (const DetourEntry& entry : in.detours) {
        // Every queued site needs 14 bytes inside a loadable segment. A failure throws before
        // ApplyMemoryPatches is reached.
        if (!RangeInLoadable(image, entry.rva, 14, false)) {
            throw std::runtime_error("Invalid patch range");
        }
        hooks.push_back(DetourPatch(entry));
    }
    // The memory is dereferenced for both stub installers and for the extras, so a null pointer
    // ends the start here.
    if (module.memory == nullptr) {
        throw std::runtime_error("Map spin wait stubs");
    }
    InstallCodeStubs(*module.memory, hooks, settings.fps);
    // Builds a call with the hook's full 64-bit address loaded into a register, because a rel32
    // call reaches only about 2 GiB either way. The length is 5 + 8 + 4 = 17 bytes, the last two a
    // no-op that pads to the size of the site.
    Bytes grading{0x48, 0x89, 0xDF, 0x48, 0xB8};
    const u64 keep = reinterpret_cast<u64>(&KeepGradingTableHalves);
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first, as x86 stores an immediate: 0x1122334455667788 goes in as 88, 77, 66
        // and so on.
        grading.push_back(static_cast<u8>(keep >> (8 * i)));
    }
    grading.insert(grading.end(), {0xFF, 0xD0, 0x66, 0x90});
    hooks.push_back({0x166003, kGradingSite, grading});
    // No code is copied for this hook: its trampoline variable receives the address of the game's
    // own routine. It must go to the variable that belongs to the hook chosen below, so both
    // choices test the same pointer.
    const HookTarget& pace = settings.pace_power_up;
    *(pace.hook != nullptr ? pace.trampoline : &ZephTrampoline_PacePowerUpMenu) = GameBase + kPowerUpCallee;
    InstallPowerUpMenuStub(*module.memory, hooks,
                           pace.hook != nullptr ? reinterpret_cast<u64>(pace.hook)
                                                 : reinterpret_cast<u64>(&ZephHook_PacePowerUpMenu));
    // The detours and the grading call take effect here, so whatever the hooks read must be set
    // above this line.
    ApplyMemoryPatches(image, hooks.data(), hooks.size(), "hooks");
    Common::Log::WriteLine("Job queue patched: spin loops at 011A5910, 011A59D0, 011A5D70 and 011A5E30 pause and "
                           "yield; 011A5DF6 unlocks before signaling; 01166003 keeps unchanged color correction LUT "
                           "halves");
    if (debug > 0) {
        Common::Log::WriteLine(fmt::format("Installed {} game detours", in.detours.size()));
    }
    InstallExtras(*module.memory, image, debug);
}

} // namespace Zeph::Patches
