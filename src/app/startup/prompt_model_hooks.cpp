/*
 * Joins the button prompt code to the rest of the program by filling its tables of function
 * pointers and addresses. AddPromptModels does it in one pass: the builder's links, the live
 * inputs, the file system redirect, and finally the detours written into the caller's install
 * settings. ReadPromptCache is the one larger piece of work here; the builder reaches it through a
 * link and gets a parsed cache file back in the form of the run-time tables.
 */
#include "app/startup/prompt_model_hooks.h"

#include "game/patches/runtime_links.h"
#include "game/prompts/cache_maker.h"
#include "game/prompts/key_labels.h"
#include "game/prompts/label_images.h"
#include "game/prompts/prompt_cache.h"
#include "game/prompts/variant_builder.h"
#include "game/prompts/live/live_update.h"
#include "game/prompts/live/prompt_state.h"
#include "game/prompts/live/resource_detours.h"
#include "input/binding_files.h"
#include "input/bindings.h"
#include "orbis/core/file_sys/fs.h"
#include "ui/input_tracker.h"
#include "ui/key_labels.h"
#include "ui/widget_kit.h"

namespace Zeph {

namespace {

using namespace PromptModels;

// The cache file as the run-time tables take it: each texture's two chains cut out of the payload.
bool ReadPromptCache(std::span<const u8> file, u64 source_size, LoadedPromptCache& out) {
    CacheContents contents;
    // A refused file leaves out untouched. After a successful parse, textures and texts are
    // appended while the mesh groups are replaced, so out should arrive empty.
    if (!ParseCache(file, source_size, contents)) {
        return false;
    }
    out.labelColours = {contents.labelColour1, contents.labelColour2};
    for (const CacheTexture& t : contents.textures) {
        PromptTexture texture;
        texture.name = t.name;
        texture.width = t.width;
        texture.height = t.height;
        texture.mipCount = t.mipCount;
        texture.flags = t.flags;
        const auto chain = [&](u32 offset) {
            const auto begin = contents.payload.begin() + offset;
            return std::vector<u8>(begin, begin + t.imageSize);
        };
        // Both chains have the same length and differ only in where they start. With imageSize
        // 1000, baseOffset 0 and xboxOffset 1000, the first takes payload bytes 0 to 999 and the
        // second 1000 to 1999. Each range must lie within the payload, as the cut itself does not
        // check it.
        texture.baseImage = chain(t.baseOffset);
        texture.xboxImage = chain(t.xboxOffset);
        for (const TextureRegion& r : t.regions) {
            // Only whether the region's flags are zero is carried over; the single bits are
            // dropped.
            texture.regions.push_back({r.name, r.x0, r.y0, r.x1, r.y1, r.flags != 0});
        }
        out.textures.push_back(std::move(texture));
    }
    for (const CacheText& t : contents.texts) {
        PromptText text;
        text.textId = t.textId;
        text.xboxLabel = t.xboxLabel;
        text.bindingName = t.binding;
        out.texts.push_back(std::move(text));
    }
    // The groups are copied because contents ends with this call.
    out.meshGroups.assign(contents.meshGroups.begin(), contents.meshGroups.end());
    return true;
}

// The game library reaches the binding files and the key names through these.
std::vector<std::string> ActionBindings(std::string_view action) { return Input::GetActionBindings(action); }
std::string InputLabel(std::string_view input) { return ControlsUi::KeyLabel(input); }

void ConnectPromptBuilder() {
    // A reference to the shared table: the links set here stay in place after this function
    // returns.
    BuilderLinks& b = Builder();
    b.read_cache = &ReadPromptCache;
    b.make_cache = [](const std::filesystem::path& source, const std::filesystem::path& cache) {
        return PromptModels::MakeCache(source, cache, GameVariantToolkit());
    };
    // The label is made from two lookups, one listing the inputs bound to an action and one naming
    // an input, so the prompt code needs no direct tie to either side.
    b.key_label = [](std::string_view action) { return ActionKeyLabel(action, {&ActionBindings, &InputLabel}); };
    // An empty result tells the builder that there is no usable font, which a width of 0 could not
    // be told apart from an empty text.
    b.label_text_width = [](std::string_view text) -> std::optional<double> {
        if (!LabelFontUsable()) {
            return std::nullopt;
        }
        return LabelTextWidth(text);
    };
    b.render_label = [](std::string_view text, s32 w, s32 h, f32 size, f32 width, bool stretch) {
        return RenderLabel(text, w, h, size, width, stretch);
    };
    // The link passes doubles while the drawing call takes floats; the explicit casts mark the
    // loss of precision as intended. The glyph label link below does the same.
    b.label_mask = [](std::string_view text, s32 w, s32 h, double f0, double f1, double f2) {
        return MakeLabelMask(text, w, h, static_cast<float>(f0), static_cast<float>(f1), static_cast<float>(f2));
    };
    // An array parameter is only a pointer in C++, so the 3 is not enforced: the caller has to
    // supply three colour bytes. The mask is passed with its size, the target only with its
    // stride.
    b.compose_keycap = [](const std::vector<u8>& mask, u8* at, u64 stride, s32 w, s32 h, const u8 colour[3]) {
        ComposeKeycap(mask.data(), mask.size(), at, stride, w, h, colour);
    };
    // The game font is the language archive beside the UI archive; the redirect names it.
    b.glyphs = &PromptGlyphs;
    b.render_glyph_label = [](const GlyphMap& glyphs, std::string_view text, s32 w, s32 h, double ink, double width,
                              bool two_lines, double cap) {
        return RenderGlyphLabel(glyphs, text, w, h, static_cast<float>(ink), static_cast<float>(width), two_lines,
                                static_cast<float>(cap));
    };
}

} // namespace

void AddPromptModels(Patches::InstallSettings& install) {
    ConnectPromptBuilder();
    PromptModels::PromptInputs& inputs = PromptModels::Inputs();
    // The style is handed over by address, so a value stored later is seen without connecting
    // again.
    inputs.prompt_style = &UiKit::PromptStyle;
    inputs.last_input_gamepad = &Overlay::LastInputIsGamepad;
    inputs.gamepad_playstation = &Overlay::GamepadIsPlayStation;
    inputs.binding_generation = &Input::BindingsGeneration;
    Patches::Links.update_live_prompts = &PromptModels::UpdateLivePrompts;
    Core::FileSys::SetPromptRedirectHook([](const Core::FileSys::MountPoint& mount, std::string_view relative) {
        return PromptModels::RedirectUiWad(mount.host_folder, relative);
    });

    // This has to be a reference: install keeps addresses of members of this object, and a local
    // copy would leave them dangling once the function returns.
    PromptModels::PromptRoutines& routines = PromptModels::Routines();
    // Function pointers do not convert to const void* by themselves, hence the casts. This entry
    // passes null where the other three give the address of a slot in routines.
    install.resource_loaded = {reinterpret_cast<const void*>(&PromptModels::OnResourceLoaded), nullptr};
    install.resource_released = {reinterpret_cast<const void*>(&PromptModels::OnResourceReleased), &routines.released};
    install.prompt_text_created = {reinterpret_cast<const void*>(&PromptModels::OnPromptTextCreated),
                                   &routines.text_created};
    install.scale_prompt_glyph = {reinterpret_cast<const void*>(&PromptModels::ScalePromptGlyph),
                                  &routines.scale_glyph};
}

} // namespace Zeph
