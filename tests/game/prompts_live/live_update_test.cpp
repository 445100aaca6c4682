/*
 * Runs whole update passes over a small loaded scene: a mesh group with an Xbox variant, two
 * textures, one text and the start-button character. Each test sets the inputs, calls
 * UpdateLivePrompts and looks at the guest memory and at the textures handed to the game. SetUp
 * loads the scene through the same detours as the game and then keeps a copy of the native bytes,
 * against which the tests check that switching back or skipping a released object leaves nothing
 * changed.
 */
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <map>

#include "game/prompts/block_codec.h"
#include "game/prompts_live/prompt_fixture.h"
#include "support/guest_memory/guest_area.h"

namespace {

using namespace PromptLive;

// The prompt code holds pointers to these values, so a test changes an input by assigning to it.
// They are atomic because a pass may read them on another thread.
struct TestInputs {
    std::atomic<s32> style{0};
    std::atomic<bool> gamepad{false};
    std::atomic<bool> playstation{false};
    std::atomic<u32> bindings{1};
};

class LiveUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        PromptInputs& in = Zeph::PromptModels::Inputs();
        in.prompt_style = &inputs.style;
        in.last_input_gamepad = &inputs.gamepad;
        in.gamepad_playstation = &inputs.playstation;
        in.binding_generation = &inputs.bindings;
        // The map is read at each call, so a test can rebind a key by changing it. An action that
        // is not listed gets an empty label.
        Builder().key_label = [this](std::string_view action) { return keys[std::string(action)]; };
        Builder().label_mask = [](std::string_view label, s32 w, s32 h, double, double, double) {
            std::vector<u8> mask(static_cast<size_t>(w) * h, 0);
            if (!label.empty()) {
                mask[0] = 255; // ink in the top-left corner only
            }
            return mask;
        };

        PromptState& s = State();
        s.cachePath = "/cache";
        s.textures = FixtureTextures(); // texture 0 has the region "cross"
        s.texts = {{"SCP_L3Text", "LS", "l3"}, {"SCP_RL3Text", "RS", "r3"}};
        s.meshGroups["MG_abc_0"];
        s.labelColours = {0x000000, 0xFFFFFF};
        s.ready = true;
        s.swapReady = true;
        StartButtonTextFound = true;
        game.game.At<u8>(kStartButtonText) = 'S';

        // The native mesh has to load before its variant, which is matched against it.
        Record("MG_abc_0", {1}, kWadMesh).Load(native.address);
        Record(" MX_abc_0", {1}, kWadMesh).Load(xbox.address);
        for (int i : {0, 1}) {
            textures[i] = game.Texture(4, 4, 1);
            const std::string name = "TXFIXTURE." + std::to_string(i) + ".dds";
            Record(name, TexturePayload(name, 4, 4, 1, "DXT1", std::vector<u8>(8))).Load(textures[i]);
        }
        text = game.Object(0x600);
        std::memcpy(reinterpret_cast<void*>(text + kTextBytes), "L3 native", 10);
        FakeGame::Put<f32>(text, kTextScale, 0.5f);
        // The script comes before the text: 0x10010 is recognised only as an address inside a
        // script already recorded.
        Record("SCP_L3Text", {1}, 3).Load(0x10000);
        const u64 source = game.Object(0x100);
        FakeGame::Put<u64>(source, 152, 0x10010);
        OnPromptTextCreated(text, source, 0, 0, 0, 0);
        keys = {{"cross", "SPC"}, {"l3", "q"}};
        // Taken after the loads and before the first pass, so it holds the native state.
        nativeBytes = Snapshot();
    }

    // Every byte the update may write.
    std::vector<u8> Snapshot() const {
        std::vector<u8> out;
        const auto add = [&out](u64 at, u64 n) {
            const u8* p = reinterpret_cast<const u8*>(at);
            out.insert(out.end(), p, p + n);
        };
        // 3 and 5 vertices of 12 bytes make 36 and 60 bytes; each part also has a block of 16.
        add(native.vertices[0], 36);
        add(native.vertices[1], 60);
        add(native.blocks[0], 16);
        add(native.blocks[1], 16);
        add(text + kTextBytes, 60);
        add(text + kTextScale, 4);
        return out;
    }
    std::string Text() const { return reinterpret_cast<const char*>(text + kTextBytes); }
    f32 Scale() const { return FakeGame::Get<f32>(text, kTextScale); }
    u8 StartByte() { return game.game.At<u8>(kStartButtonText); }
    // The textures the last passes handed to the game, with their first texel byte.
    std::map<u64, u8> Updated() {
        std::map<u64, u8> out;
        for (const TextureUpdate& u : g_updates) {
            out[u.texture] = u.first;
        }
        // Emptying the list makes each call report only the passes since the one before.
        g_updates.clear();
        return out;
    }

    // Must stay above the mesh members, whose initialisers already call it.
    PromptGame game;
    TestInputs inputs;
    std::map<std::string, std::string> keys;
    PromptGame::MeshResource native = game.Mesh({3, 5}, 0x11);
    PromptGame::MeshResource xbox = game.Mesh({3, 5}, 0x22);
    u64 textures[2] = {};
    u64 text = 0;
    std::vector<u8> nativeBytes;
};

TEST_F(LiveUpdate, TheSettingAndTheLastInputChooseTheStyle) {
    // Style 0 follows the last input and, for a gamepad, its make. Styles 1, 2 and 3 force native,
    // Xbox and keyboard prompts whatever was used last.
    const struct {
        s32 style;
        bool gamepad;
        bool playstation;
        PromptVariant variant;
    } cases[] = {{0, false, false, Keyboard}, {0, true, true, Native}, {0, true, false, Xbox},
                 {1, false, false, Native},   {2, true, true, Xbox},   {3, true, true, Keyboard}};
    for (const auto& c : cases) {
        inputs.style = c.style;
        inputs.gamepad = c.gamepad;
        inputs.playstation = c.playstation;
        EXPECT_EQ(ChooseVariant(), c.variant) << c.style << c.gamepad << c.playstation;
    }
}

TEST_F(LiveUpdate, AnotherPadSwitchesToXboxAndBackRestoresEveryByte) {
    // The start-button text lies in a read-only page of the image.
    const u64 page = (game.game.base() + kStartButtonText) & ~u64{0x3FFF};
    // A plain write to this page would fault, so the pass has to make it writable first.
    ASSERT_EQ(TestSupport::GuestMemory().Protect(page, 0x4000, Core::MemoryProt::CpuRead), 0);
    inputs.gamepad = true;
    inputs.playstation = true;
    UpdateLivePrompts();
    EXPECT_EQ(Snapshot(), nativeBytes);
    EXPECT_EQ(StartByte(), 'S');
    EXPECT_TRUE(Updated().empty()); // freshly loaded copies already show the native look

    inputs.playstation = false;
    UpdateLivePrompts();
    EXPECT_EQ(StartByte(), '!');
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(native.vertices[1]),
                          reinterpret_cast<const void*>(xbox.vertices[1]), 60),
              0);
    // The block's offset is rebased so that it still reaches the variant's data.
    const s32 rebased = FakeGame::Get<s32>(native.blocks[0], 8);
    EXPECT_EQ(native.blocks[0] + rebased, xbox.blocks[0] + 0x22 * 16);
    // In these fixtures the first byte is the texture's index, with 0x80 added in the Xbox image.
    EXPECT_EQ(Updated(), (std::map<u64, u8>{{textures[0], 0x80}, {textures[1], 0x81}}));
    EXPECT_EQ(Text(), "LS");
    EXPECT_EQ(Scale(), 0.5f);
    EXPECT_TRUE(TakePromptLabelsChanged());

    inputs.playstation = true;
    UpdateLivePrompts();
    // Vertices, blocks, text and scale have to come back from the saved copies, since the pass
    // overwrote the originals in place.
    EXPECT_EQ(Snapshot(), nativeBytes);
    EXPECT_EQ(StartByte(), 'S');
    EXPECT_EQ(Updated(), (std::map<u64, u8>{{textures[0], 0}, {textures[1], 1}}));
    TestSupport::GuestMemory().Protect(page, 0x4000, Core::MemoryProt::CpuReadWrite | Core::MemoryProt::CpuExec);
}

TEST_F(LiveUpdate, ARebindingRedrawsOnlyKeyboardTexturesAndTexts) {
    inputs.style = 3;
    UpdateLivePrompts();
    EXPECT_EQ(Updated().size(), 2u); // the labelled texture drawn anew, the other shows its base
    // The key label "q" is shown in capitals.
    EXPECT_EQ(Text(), "Q");
    // A part without a keyboard version keeps its native geometry.
    EXPECT_EQ(Snapshot().front(), nativeBytes.front());

    keys["l3"] = "ent";
    ++inputs.bindings;
    UpdateLivePrompts();
    EXPECT_EQ(Updated().count(textures[0]), 1u);
    EXPECT_EQ(Updated().size(), 0u);
    EXPECT_EQ(Text(), "ENT");

    // Under Xbox prompts a binding change causes no pass at all.
    inputs.style = 2;
    UpdateLivePrompts();
    g_updates.clear();
    // The marker would be overwritten by a pass that wrote the text, so its survival shows that
    // none did.
    std::memset(reinterpret_cast<void*>(text + kTextBytes), 'x', 4);
    ++inputs.bindings;
    UpdateLivePrompts();
    EXPECT_EQ(Text().substr(0, 4), "xxxx");
}

TEST_F(LiveUpdate, AnUnchangedSecondPassTakesNoLock) {
    inputs.style = 2;
    UpdateLivePrompts();
    // The pass runs on a second thread while this one holds the lock. If it needed the lock it
    // would wait, and the future would not become ready in time.
    std::scoped_lock held{State().lock};
    auto pass = std::async(std::launch::async, [] { UpdateLivePrompts(); });
    EXPECT_EQ(pass.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST_F(LiveUpdate, TheGameRoutineMayReleaseATextureWhileItRuns) {
    const u64 second = game.Texture(4, 4, 1);
    // Texture 1 now has two copies, and the one loaded last is released from within the game's
    // update routine.
    Record("TXFIXTURE.1.dds", TexturePayload("TXFIXTURE.1.dds", 4, 4, 1, "DXT1", std::vector<u8>(8))).Load(second);
    g_release_inside_update = second;
    inputs.style = 2;
    UpdateLivePrompts();
    const std::map<u64, u8> updated = Updated();
    // The list of copies changes during the pass, so a copy has to be looked up again before its
    // turn; an address noted earlier may be gone.
    EXPECT_EQ(updated.count(second), 0u);
    EXPECT_EQ(updated.count(textures[1]) + updated.count(textures[0]), 2u);
    EXPECT_EQ(FindPromptTexture("TXFIXTURE.1.dds")->instances, std::vector<u64>{textures[1]});
}

TEST_F(LiveUpdate, ReleasedMeshesAndTextsAreNeverWritten) {
    OnResourceReleased(native.address);
    OnResourceReleased(text);
    inputs.style = 2;
    UpdateLivePrompts();
    // The test still owns this memory and can read it, but the game may have reused the addresses
    // after a release.
    EXPECT_EQ(Snapshot(), nativeBytes);
}

TEST_F(LiveUpdate, TheTextFitsItsNativeWidthInKeyboardPrompts) {
    // Each character counts 100, which gives the native text a width of 900 and the label one of
    // 1700.
    Builder().label_text_width = [](std::string_view t) { return std::optional<double>(100.0 * t.size()); };
    keys["l3"] = "a long label here";
    inputs.style = 3;
    UpdateLivePrompts();
    // 1.6 × the native "L3 native" (9 characters) over the 17 of the label.
    EXPECT_FLOAT_EQ(Scale(), 0.5f * static_cast<f32>(1.6 * 900 / 1700));
    EXPECT_EQ(Text(), "A LONG LABEL HERE");
}

} // namespace
