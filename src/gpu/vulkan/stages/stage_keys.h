#pragma once
// The stage request a draw or dispatch prepares, the game shaders recognised by their hashes, the
// slot specifications of the request and the two keys that name a stage: the stage key (the
// program) and the stage input key (the program with everything it is compiled against).
#include <span>
#include <vector>

#include "gpu/gcn/analysis.h"
#include "gpu/gcn/input.h"
#include "orbis/common/types.h"

namespace Gpu {

enum RecognisedShader : u32 {
    kMotionShader = 1u << 0,
    kStencilReadShader = 1u << 1,
    kDofCompositeShader = 1u << 2,
    kLinearCopyKernel = 1u << 3,
    kSceneResolveShader = 1u << 4,
    kNormalisedSamplers = 1u << 5, // every slot's unnormalised-coordinates flag is cleared
};

// One recognition: a program of `stage` whose code hash (one value per piece-hash implementation)
// or footer hash matches. `dwords` non-zero: the code must have exactly that length; `cntl0`
// non-zero: input control 0 must have that attribute offset.
struct Recognition {
    enum By : u8 { Code, Footer };
    u8 stage;
    By by;
    u64 aesValue; // footer recognitions use this one value
    u64 xxhValue;
    u64 tag;      // XORed into the code hash before the stage key; 0 none
    u32 effects;  // RecognisedShader bits
    u32 dwords = 0;
};

// The game's shaders the renderer treats specially.
std::span<const Recognition> GameShaders();
// "motion01" read as a big-endian u64.
constexpr u64 Tag(const char (&text)[9]) {
    u64 v = 0;
    for (int i = 0; i < 8; ++i) {
        v = v << 8 | static_cast<u8>(text[i]);
    }
    return v;
}

struct Recognised {
    u64 tag = 0;
    u32 effects = 0;
    bool needsCntl0Offset1 = false; // kNormalisedSamplers applies only with input control 0 offset 1
};
Recognised Recognise(std::span<const Recognition> table, u8 stage, u64 codeHash, u64 footerHash, u64 dwords);

// What the analysis of one program says the gathering walks; shared by every thread.
struct ProgramLoadScan {
    std::vector<Gcn::ResourceRecord> slots;
    std::vector<DescriptorPath> buffers;
    std::vector<DescriptorPath> typedBuffers;
    std::vector<Gcn::ConstantRange> constants;
    std::vector<Gcn::PointerRead> pointers;
    u64 interpolants = 0;
    u64 storageWrites = 0;
    s32 msaaSlot = -1;
};
// The scan of an analysis, its lists moved out.
ProgramLoadScan MakeLoadScan(Gcn::Analysis&& analysis);

// The request of one stage, per recording thread.
struct StageRequest {
    Gcn::Input input;
    u32 recognised = 0; // RecognisedShader bits
    bool normaliseSamplers = false;
    bool rectList = false;
    std::vector<Gcn::SlotSpec> slotSpecs;
    std::vector<const u32*> slotDescriptors; // per slot record: its T# or S#, null when unresolved
    std::vector<const u32*> typedBuffers;    // per typed buffer: its V#, null when unresolved
    const ProgramLoadScan* scan = nullptr;
    u64 codeHash = 0;
    u64 fetchHash = 0;
    u64 stageKey = 0;
    u64 inputKey = 0;
};

// The context registers the pixel interface is read from.
struct PixelInterfaceRegisters {
    u32 psInputEna = 0;
    u32 psInputAddr = 0;
    u32 psInputCntl[32] = {};
    u32 colFormat = 0;
    u32 colorInfo[8] = {};
    bool sampleRate = false; // shaded once per sample (where no pipeline state says so)
};

u64 StageKey(u8 stage, u64 codeHash, u64 fetchHash, u32 pgmRsrc2, bool probe, bool boom);
u64 StageInputKey(u64 seed, const StageRequest& request, std::span<const Gcn::SlotSpec> specs);
// Rebuilds the request's slot specs from its descriptors, then its input key.
void BuildSlotSpecs(StageRequest& request);
// Completes a pixel request with its interface; a compute request takes `threads`. Then the
// slot specs and the input key.
void FillPixelInterface(StageRequest& request, const PixelInterfaceRegisters& regs, const u32 (&threads)[3]);

// The recognised stencil-reading program samples the stencil plane of a multisampled depth target
// through a one-channel 8-bit unorm 2D multisample T# of a sampled slot: such a slot may read it.
bool ReadsMultisampledStencil(u8 kind, const Gcn::SlotSpec& spec, const u32* tsharp);
// The slot then reads the stencil as unsigned words, through the T#'s component selects.
void MarkMultisampledStencil(Gcn::SlotSpec& spec, const u32* tsharp);

struct Recipe;
// The stage input key a recipe compiles under: the stage key from its hashes (with the tag of a
// recognised code hash), then its input words and slots. Installed as the recipes' key function.
u64 RecipeStageKey(const Recipe& recipe);
void InstallRecipeKeyFunction();

} // namespace Gpu
