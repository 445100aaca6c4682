#pragma once
// The process-wide tables of the button prompts at run time: the cache the game reads in place of
// R_UI.WAD, the prompt resources the game has loaded, and the lock that guards them.
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "game/prompts/glyphs.h"
#include "orbis/common/types.h"

namespace Zeph::PromptModels {

enum PromptVariant : u32 { Native = 0, Xbox = 1, Keyboard = 2 };
constexpr u32 kUnknownVariant = 0xFFFFFFFF;

struct PromptRegion {
    std::string name;
    u16 x0 = 0, y0 = 0, x1 = 0, y1 = 0; // level-0 pixels, x1 and y1 exclusive
    bool flag = false;                   // the label is turned by 180 degrees
};

struct PromptTexture {
    std::string name;
    u32 width = 0, height = 0, mipCount = 0;
    u32 flags = 0; // bit 0 BC3, bit 1 relabel the base image, bit 2 one round label
    std::vector<u8> baseImage;
    std::vector<u8> xboxImage;
    std::vector<PromptRegion> regions;
    std::vector<u64> instances; // loaded game texture objects, at most 4
    u32 appliedVariant = kUnknownVariant;
    u32 appliedBindingGeneration = 0;
};

struct PromptText {
    std::string textId;
    std::string xboxLabel;
    std::string bindingName;
    u64 scriptResource = 0;
    u64 textObject = 0;
    std::array<char, 60> savedText{};
    f32 savedScale = 1.0f;
};

struct PromptMeshPart {
    u64 nativeVertices = 0;
    u64 nativeBlock = 0;
    u16 vertexCount = 0;
    std::vector<u8> nativeCopy; // vertexCount × 12 vertex bytes, then the 16 block bytes
    std::array<u64, 2> variantVertices{}; // Xbox, keyboard
    std::array<u64, 2> variantBlocks{};
};

struct PromptMeshGroup {
    u64 resource = 0;
    std::array<u64, 2> variantResources{}; // Xbox, keyboard: where the variant addresses point
    std::vector<PromptMeshPart> parts;
};

struct RelabelTexture {
    std::string_view name;
    u32 width, height, mipCount;
    u32 formatClass; // 1 BC3, otherwise BC1; each class draws its labels its own way
    std::vector<u8> nativePixels;
    std::vector<u8> relabelledPixels;
    std::vector<u64> instances;
    u32 appliedVariant = kUnknownVariant;
    u32 appliedBindingGeneration = 0;
};

// What a valid cache file holds, before it becomes the tables.
struct LoadedPromptCache {
    std::array<u32, 2> labelColours{};
    std::vector<PromptTexture> textures;
    std::vector<PromptText> texts;
    std::vector<std::string> meshGroups; // "MG_" + hash + "_0", each once
};

// The prompt builder's pieces the run-time side calls: the cache reader and maker, the key labels
// and the label images. Every entry may stay empty: the cache then never loads or builds, labels
// are empty and label images blank.
struct BuilderLinks {
    // Checks a whole cache file for a source of `source_size` bytes; false refuses it.
    std::function<bool(std::span<const u8> file, u64 source_size, LoadedPromptCache& out)> read_cache;
    // Builds the cache from the source archive and writes it; logs its own failure.
    std::function<bool(const std::filesystem::path& source, const std::filesystem::path& cache)> make_cache;
    // The short label of the first key bound to an action; empty when none is.
    std::function<std::string(std::string_view action)> key_label;
    // A text's width in the label font's units; nothing when that font is unusable.
    std::function<std::optional<double>(std::string_view text)> label_text_width;
    // W × H coverage of a text in the label font (size factor, width factor, stretch).
    std::function<std::vector<u8>(std::string_view text, s32 w, s32 h, f32 size, f32 width, bool stretch)>
        render_label;
    // W × H coverage of a label in the game font, the label font where it lacks a character.
    std::function<std::vector<u8>(std::string_view text, s32 w, s32 h, double f0, double f1, double f2)>
        label_mask;
    // Draws a key cap carrying `mask` into the RGBA canvas at `at` (row stride in bytes).
    std::function<void(const std::vector<u8>& mask, u8* at, u64 stride, s32 w, s32 h, const u8 colour[3])>
        compose_keycap;
    // The game font's glyphs, null while they cannot be read; and a label drawn with them.
    std::function<const GlyphMap*()> glyphs;
    std::function<std::vector<u8>(const GlyphMap& glyphs, std::string_view text, s32 w, s32 h, double ink,
                                  double width, bool two_lines, double cap)>
        render_glyph_label;
};

// What the live update reads of its neighbours, handed down at start-up; each may stay null.
struct PromptInputs {
    // The setting: 0 auto, 1 PlayStation, 2 Xbox, 3 keyboard (auto while null).
    const std::atomic<s32>* prompt_style = nullptr;
    // The input tracker: the last input came from a gamepad, and that pad is a PlayStation pad.
    const std::atomic<bool>* last_input_gamepad = nullptr;
    const std::atomic<bool>* gamepad_playstation = nullptr;
    // Raised at every load of the binding files (0 while null).
    const std::atomic<u32>* binding_generation = nullptr;
};

struct PromptState {
    std::mutex lock;
    std::filesystem::path cachePath;
    std::filesystem::path fontWadPath;
    std::vector<PromptTexture> textures;
    std::vector<PromptText> texts;
    std::unordered_map<std::string, u64> pendingTextures;
    std::unordered_map<std::string, PromptMeshGroup> meshGroups;
    std::array<RelabelTexture, 5> relabelTextures;
    std::vector<u8> circlePixels;
    std::vector<u8> circleHeader;
    std::vector<u8> circlePayload;
    bool ready = false;
    std::atomic<bool> swapReady{false};
    std::array<u32, 2> labelColours{};
    std::atomic<u32> promptTargetGeneration{0};
    std::atomic<u32> variant{Native};
    // Set by a pass that changed the prompts, taken by the menu's label refresh.
    std::atomic<bool> labelsChanged{false};

    PromptState();
};

constexpr u64 kMaxUiWad = 0x2800000;
constexpr size_t kMaxPendingTextures = 4096;
constexpr std::string_view kUiWadPath = "EXEC/WAD/PS4_LE/R_UI.WAD";
constexpr std::string_view kCircleTexture = "TX9D590CC9.27D5BB88.dds";

PromptState& State();
BuilderLinks& Builder();
PromptInputs& Inputs();

// Holds the prompt lock. A thread that already holds it (a detour the game reaches from inside
// our own locked work) goes on without waiting for itself.
class PromptLock {
public:
    PromptLock();
    ~PromptLock();
    PromptLock(const PromptLock&) = delete;
    PromptLock& operator=(const PromptLock&) = delete;
    void Unlock();
    void Relock();

private:
    bool owned_ = false;
};
bool ThisThreadHoldsPromptLockForTest();

// The cache's host path for R_UI.WAD below a game mount's folder, else an empty path. The first
// such request loads the cache, building it when it is missing or refused.
std::filesystem::path RedirectUiWad(const std::filesystem::path& host_folder, std::string_view relative);

// Under the lock: the cache at cachePath checked against the source, then the tables replaced.
bool LoadCache(const std::filesystem::path& source, u64 source_size);
bool MakeCache(const std::filesystem::path& source);

PromptTexture* FindPromptTexture(std::string_view name);
RelabelTexture* FindRelabelTexture(std::string_view name);

// The menu's label refresh: whether the prompts are loaded, and whether they changed since asked.
bool PromptSwapReady();
bool TakePromptLabelsChanged();

// Tests start each case from the state a new process has.
void ResetPromptStateForTest();

} // namespace Zeph::PromptModels
