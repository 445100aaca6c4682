/*
 * Feeds resources through the load, text-creation and release detours and checks what they leave
 * in the shared prompt state. A Record carries a header and a payload; Load passes them on with
 * the address of the resulting resource, which the detours file under the record's name. MakeReady
 * fills the tables that a loaded cache would give, and tests that skip it cover the time before
 * the redirect. The later tests cover the fixes that change a texture, a material or a mesh as it
 * loads.
 */
#include <cmath>
#include <gtest/gtest.h>

#include "game/prompts/live/load_fixes.h"
#include "game/prompts/mesh_group_writer.h"
#include "game/prompts_live/prompt_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace PromptLive;

// The tables of a loaded cache: the fixture's textures and texts, one mesh group "MG_abc_0".
void MakeReady() {
    PromptState& s = State();
    s.cachePath = "/cache";
    s.textures = FixtureTextures();
    s.texts = {{"SCP_L3Text", "LS", "l3"}, {"SCP_RL3Text", "RS", "r3"}};
    // Indexing creates an empty group; a mesh record can only be attached to a name that is
    // already listed here.
    s.meshGroups["MG_abc_0"];
    s.ready = true;
    s.swapReady = true;
}

std::vector<u8> TexturePayloadOf(std::string_view name) {
    // A 4 × 4 DXT1 image is a single block of 8 bytes.
    return TexturePayload(name, 4, 4, 1, "DXT1", std::vector<u8>(8));
}

class Detours : public ::testing::Test {
protected:
    PromptGame game;
};

TEST_F(Detours, APayloadByteWithoutAHandlerRegistersNothing) {
    MakeReady();
    Record record("TXFIXTURE.1.dds", TexturePayloadOf("TXFIXTURE.1.dds"));
    // The first payload byte selects the handler. With none for 7, Load returns 0 and the detour
    // must not record the address it was given.
    record.payload[0] = 7;
    EXPECT_EQ(record.Load(game.Texture(4, 4, 1)), 0u);
    EXPECT_TRUE(g_registered.empty());
    EXPECT_TRUE(FindPromptTexture("TXFIXTURE.1.dds")->instances.empty());
    EXPECT_EQ(State().promptTargetGeneration, 0u);
}

TEST_F(Detours, EarlyTexturesKeepTheirFirstAddressAndNothingAfterTheRedirect) {
    Record record("TXEARLY", TexturePayloadOf("TXEARLY"));
    record.Load(0x1000);
    record.Load(0x2000);
    // Before the tables exist, addresses wait here by name, and a second load does not replace the
    // first.
    EXPECT_EQ(State().pendingTextures.at("TXEARLY"), 0x1000u);
    ResetPromptStateForTest();
    State().cachePath = "/cache"; // the redirect ran and failed
    record.Load(0x1000);
    EXPECT_TRUE(State().pendingTextures.empty());
}

TEST_F(Detours, AtMostFourCopiesOfATextureAndAMixedCopyIsUnknown) {
    MakeReady();
    Record record("TXFIXTURE.2.dds", TexturePayloadOf("TXFIXTURE.2.dds"));
    std::vector<u64> copies;
    // The fifth load is one more than an entry keeps, so its address is dropped without disturbing
    // the first four.
    for (int i = 0; i < 5; ++i) {
        copies.push_back(game.Texture(4, 4, 1));
        record.Load(copies.back());
    }
    PromptTexture& t = *FindPromptTexture("TXFIXTURE.2.dds");
    EXPECT_EQ(t.instances, std::vector<u64>(copies.begin(), copies.begin() + 4));
    EXPECT_EQ(t.appliedVariant, 0u);
    // A release frees a place, and the copy refused before can now enter at the end of the list.
    OnResourceReleased(copies[1]);
    record.Load(copies[4]);
    EXPECT_EQ(t.instances.size(), 4u);
    EXPECT_EQ(t.instances.back(), copies[4]);

    // A copy added to one already showing Xbox prompts: the entry no longer knows what it shows.
    PromptTexture& other = *FindPromptTexture("TXFIXTURE.5.dds");
    Record second("TXFIXTURE.5.dds", TexturePayloadOf("TXFIXTURE.5.dds"));
    second.Load(game.Texture(4, 4, 1));
    // Set by hand: the first copy counts as switched to Xbox while the next one arrives with its
    // native pixels.
    other.appliedVariant = Xbox;
    second.Load(game.Texture(4, 4, 1));
    EXPECT_EQ(other.appliedVariant, kUnknownVariant);
}

TEST_F(Detours, MeshVariantsMatchTheirGroupOrAreDropped) {
    MakeReady();
    // The list gives the vertices of each part and the last argument the byte that fills the
    // vertex data, which tells the meshes apart below.
    const auto native = game.Mesh({3, 5}, 0x11);
    const auto xbox = game.Mesh({3, 5}, 0x22);
    // Three parts against the native two, so this variant can never be matched part by part.
    const auto keyboard = game.Mesh({3, 5, 2}, 0x33);
    // A variant before its group records nothing.
    Record early(" MK_abc_0", {1}, kWadMesh);
    early.Load(keyboard.address);
    Record group("MG_abc_0", {1}, kWadMesh);
    group.Load(native.address);
    Record x(" MX_abc_0", {1}, kWadMesh);
    x.Load(xbox.address);
    // The capture starts after the first early load, so the message found below comes from the
    // load that had a group to compare with.
    TestSupport::LogCapture log;
    early.Load(keyboard.address);
    const PromptMeshGroup& g = State().meshGroups.at("MG_abc_0");
    ASSERT_EQ(g.parts.size(), 2u);
    EXPECT_EQ(g.parts[1].nativeVertices, native.vertices[1]);
    // The saved copy holds the 5 vertices of 12 bytes followed by the part's 16-byte block, enough
    // to restore both.
    EXPECT_EQ(g.parts[1].nativeCopy.size(), 5u * 12 + 16);
    EXPECT_EQ(g.parts[1].nativeCopy[0], 0x11);
    EXPECT_EQ(g.parts[0].variantVertices[0], xbox.vertices[0]);
    EXPECT_EQ(g.parts[1].variantBlocks[0], xbox.blocks[1]);
    // Index 0 is the Xbox variant and index 1 the keyboard one. The refused mesh leaves 0 in both
    // parts, not just in the third that has no partner.
    EXPECT_EQ(g.parts[0].variantVertices[1], 0u);
    EXPECT_EQ(g.parts[1].variantVertices[1], 0u);
    EXPECT_NE(log.Take().find("Prompt models:  MK_abc_0 does not match its native mesh"), std::string::npos);
}

TEST_F(Detours, AMeshResourceLeavingItsSpanIsRefused) {
    MakeReady();
    const auto native = game.Mesh({3}, 0x11);
    // The entry's vertex data now points past the resource's end.
    const u64 entry = native.vertices[0] - 64;
    FakeGame::Put<u32>(entry, 52, 0x100000);
    std::vector<PromptMeshPart> parts;
    EXPECT_FALSE(ReadNativeLayout(native.address, parts));
    TestSupport::LogCapture log;
    Record("MG_abc_0", {1}, kWadMesh).Load(native.address);
    EXPECT_NE(log.Take().find("Prompt models: unexpected layout of MG_abc_0"), std::string::npos);
    // The address stays 0, so later passes have no mesh to write to.
    EXPECT_EQ(State().meshGroups.at("MG_abc_0").resource, 0u);
}

TEST_F(Detours, TextObjectsAreRecordedWithinTheirScript) {
    MakeReady();
    Record script("SCP_L3Text", {1}, 3);
    script.Load(0x10000);
    // A script covers 1024 bytes from its load address: 0x10000 + 1023 belongs to it and 0x10000 +
    // 1024 does not. The outside case runs first, while the entry is still empty, so a wrong match
    // would show.
    for (const auto& [offset, recorded] : {std::pair{1024u, false}, {1023u, true}}) {
        const u64 text = game.Object(0x600);
        std::memcpy(reinterpret_cast<void*>(text + kTextBytes), "L3 native text", 15);
        FakeGame::Put<f32>(text, kTextScale, 0.75f);
        const u64 source = game.Object(0x100);
        // The source holds a base address at 152 and an offset at 164. Their sum is what counts,
        // so 7 is taken from one and put in the other to prove that both are read.
        FakeGame::Put<u64>(source, 152, 0x10000 + offset - 7);
        FakeGame::Put<u32>(source, 164, 7);
        OnPromptTextCreated(text, source, 0, 0, 0, 0);
        const PromptText& entry = State().texts[0];
        EXPECT_EQ(entry.textObject == text, recorded) << offset;
        if (recorded) {
            EXPECT_STREQ(entry.savedText.data(), "L3 native text");
            EXPECT_EQ(entry.savedScale, 0.75f);
        }
    }
}

// Takes the place of the game's routine and returns a fixed scale, so a result divided by 2 is the
// factor the detour applied.
f32 GameGlyphScale(u64, u64, u64, u64, u64, u64) { return 2.0f; }

TEST_F(Detours, ButtonGlyphsGrowUnderXboxAndKeyboardPrompts) {
    Routines().scale_glyph = reinterpret_cast<u64>(&GameGlyphScale);
    const u64 glyph = game.Object(64);
    std::memcpy(reinterpret_cast<void*>(glyph + 16), "GOSTARTBUTTON", 14);
    EXPECT_EQ(ScalePromptGlyph(0, glyph, 0, 0, 0, 0), 2.0f); // before the prompts are ready
    State().swapReady = true;
    // The factor depends on the variant and on the glyph: 1.15 for Xbox, 1.43 for keyboard and 1.1
    // for the keyboard circle. Letter case does not matter, native prompts stay at 2.0, and
    // "gostart" without "button" is not taken for a button glyph.
    const struct {
        u32 variant;
        const char* name;
        f32 scale;
    } cases[] = {{Xbox, "GOSTARTBUTTON", 2.0f * 1.15f}, {Keyboard, "gostartbutton", 2.0f * 1.43f},
                 {Keyboard, "gocirclebutton", 2.0f * 1.1f}, {Native, "gostartbutton", 2.0f},
                 {Xbox, "gostart", 2.0f}};
    for (const auto& c : cases) {
        State().variant = c.variant;
        // The copy below brings no terminator. Without the clearing, "gostart" would keep the tail
        // of the longer name before it and match.
        std::memset(reinterpret_cast<void*>(glyph + 16), 0, 32);
        std::memcpy(reinterpret_cast<void*>(glyph + 16), c.name, strlen(c.name));
        EXPECT_EQ(ScalePromptGlyph(0, glyph, 0, 0, 0, 0), c.scale) << c.name << c.variant;
    }
}

TEST_F(Detours, ReleasingDropsTexturesMeshGroupsVariantsAndTexts) {
    MakeReady();
    const auto native = game.Mesh({3}, 0x11);
    const auto xbox = game.Mesh({3}, 0x22);
    Record("MG_abc_0", {1}, kWadMesh).Load(native.address);
    Record(" MX_abc_0", {1}, kWadMesh).Load(xbox.address);
    State().texts[0].textObject = 0x5000;
    // The variant goes first, because releasing the native mesh empties the parts and would hide
    // whether the variant's address was cleared.
    OnResourceReleased(xbox.address);
    EXPECT_EQ(State().meshGroups.at("MG_abc_0").parts[0].variantVertices[0], 0u);
    OnResourceReleased(native.address);
    EXPECT_TRUE(State().meshGroups.at("MG_abc_0").parts.empty());
    OnResourceReleased(0x5000);
    EXPECT_EQ(State().texts[0].textObject, 0u);
}

TEST_F(Detours, ADetourOnAThreadHoldingTheLockDoesNotWaitForItself) {
    MakeReady();
    const u64 copy = game.Texture(4, 4, 1);
    Record("TXFIXTURE.4.dds", TexturePayloadOf("TXFIXTURE.4.dds")).Load(copy);
    {
        // The game may release a resource while this thread is already inside the prompt code. The
        // detour must notice that and go on without taking the lock again.
        PromptLock held;
        OnResourceReleased(copy);
        // The nested call must not give up the outer hold when it returns.
        EXPECT_TRUE(ThisThreadHoldsPromptLockForTest());
    }
    EXPECT_FALSE(ThisThreadHoldsPromptLockForTest());
    EXPECT_TRUE(FindPromptTexture("TXFIXTURE.4.dds")->instances.empty());
}

// ---- the load-time fixes ----

std::vector<u8> NativeCirclePayload(u32 extra, const char* code) {
    // 11132 bytes are a 204-byte header and 10928 bytes of pixels, the seven BC1 levels from 128 ×
    // 128 down to 2 × 2.
    std::vector<u8> chain(11132 - 204 + extra, 0x5A);
    return TexturePayload("TX9D590CC8.27D5BB88.dds", 128, 128, 7, code, chain);
}

TEST_F(Detours, TheCircleTextureGrowsOnceBeforeTheRedirect) {
    // One byte too many or another format code makes the texture an unknown one. It is then
    // registered with the record's own payload pointer and nothing is built.
    for (const auto& [extra, code] : {std::pair{1u, "DXT1"}, {0u, "DXT5"}}) {
        Record odd("TX9D590CC8.27D5BB88.dds", NativeCirclePayload(extra, code));
        odd.Load(0x1000);
        EXPECT_EQ(g_registered.back().payload, odd.payload.data()) << extra << code;
        EXPECT_TRUE(State().circlePixels.empty());
    }
    // Before it, the material keeps its native reference.
    std::vector<u8> material(64, 0);
    material[0] = 1;
    // The material names its texture at byte 20; the 23 characters have the same length before and
    // after the change, so the name can be replaced in place.
    std::memcpy(material.data() + 20, "TX9D590CC8.27D5BB88.dds", 23);
    Record mat("MAT_minicircle_minigamecirclebutton", material, 9);
    mat.Load(0x3000);
    EXPECT_EQ(std::memcmp(mat.payload.data() + 20, "TX9D590CC8", 10), 0);

    TestSupport::LogCapture log;
    Record circle("TX9D590CC8.27D5BB88.dds", NativeCirclePayload(0, "DXT1"));
    circle.Load(0x2000);
    EXPECT_NE(log.Take().find("Prompt models: the circle prompt's texture at 512x512"), std::string::npos);
    // The enlarged texture gets a name of its own, with CC9 in place of CC8.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(circle.header.data() + 8), 23), "TX9D590CC9.27D5BB88.dds");
    const PromptState& s = State();
    ASSERT_EQ(s.circlePixels.size(), 174776u); // ten BC1 levels of 512 × 512
    const Registration& r = g_registered.back();
    // The registration holds a plain pointer into the state's buffer, so that buffer must not move
    // or be freed while the texture is in use.
    EXPECT_EQ(r.payload, s.circlePayload.data());
    u32 size;
    // The header's size field must grow with the payload, here to 204 + 174776 = 174980 bytes.
    std::memcpy(&size, r.header + 4, 4);
    EXPECT_EQ(size, 204 + s.circlePixels.size());
    // The redirect has not run yet, so the address waits under the new name.
    EXPECT_EQ(s.pendingTextures.at("TX9D590CC9.27D5BB88.dds"), 0x2000u);
    // The same record loads a second time; only the existence of the enlarged texture makes the
    // material switch its reference.
    mat.Load(0x3000);
    EXPECT_EQ(std::memcmp(mat.payload.data() + 20, "TX9D590CC9.27D5BB88.dds", 23), 0);
}

// A mesh group with one part of the circle's 466 vertices and 520 triangles.
PromptFixture::MeshGroup CircleMesh() {
    std::vector<Vec3> positions(466, Vec3{0.1, 0.2, 0.3});
    // 520 triangles of three indices give 1560. The rebuild writes into the existing space, so
    // both counts have to match.
    std::vector<u32> indices(1560, 0);
    return PromptFixture::WriteMeshGroup({{PromptFixture::Part(positions, indices)}});
}

TEST_F(Detours, TheCircleMeshIsRebuiltAsADisc) {
    PromptFixture::MeshGroup g = CircleMesh();
    ASSERT_TRUE(RebuildCircleMesh(g.bytes));
    const Mesh mesh = g.Read();
    const std::vector<Vec3> p = mesh.ReadPositions(mesh.parts[0][0]);
    const auto near = [](const Vec3& a, const Vec3& b) {
        return std::fabs(a[0] - b[0]) < 1e-6 && std::fabs(a[1] - b[1]) < 1e-6 && std::fabs(a[2] - b[2]) < 1e-6;
    };
    // Vertices 0 and 129 are the centres of the two faces, 0.113 to either side of the origin.
    EXPECT_TRUE(near(p[0], {0, 0, 0.113}));
    EXPECT_TRUE(near(p[129], {0, 0, -0.113}));
    // The disc needs fewer vertices than the mesh has; the spare ones repeat the last used vertex.
    for (int j = 322; j < 466; ++j) {
        EXPECT_EQ(p[j], p[321]) << j;
    }
    const std::vector<u32> indices = mesh.ReadIndices(mesh.parts[0][0]);
    // 1536 indices make 512 triangles. The 24 left over become eight triangles with three equal
    // corners, which draw nothing.
    for (int i = 1536; i < 1560; ++i) {
        EXPECT_EQ(indices[i], 0u) << i;
    }
    // The front faces look along +z: the first triangle turns counter-clockwise seen from there.
    const Vec3 a = p[indices[0]], b = p[indices[1]], c = p[indices[2]];
    EXPECT_LE((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]), 0.0);
}

TEST_F(Detours, ARefusedCircleMeshKeepsEveryByte) {
    PromptFixture::MeshGroup unknown = CircleMesh();
    // The last attribute (after five known ones) becomes id 0x14.
    const u32 field = unknown.entries[0] + 12 * 5 + 4;
    // The id sits in bits 8 to 15 of the field; the mask leaves the other bits as they were.
    unknown.Set<u32>(field, (unknown.Get<u32>(field) & ~0xFF00u) | 0x1400u);
    PromptFixture::MeshGroup wrong_count = PromptFixture::WriteMeshGroup(
        {{PromptFixture::Part(std::vector<Vec3>(467, Vec3{0, 0, 0}), std::vector<u32>(1560, 0))}});
    for (PromptFixture::MeshGroup* g : {&unknown, &wrong_count}) {
        const std::vector<u8> before = g->bytes;
        EXPECT_FALSE(RebuildCircleMesh(g->bytes));
        // The checks have to finish before the first write, since a refusal halfway would leave a
        // damaged mesh.
        EXPECT_EQ(g->bytes, before);
    }
    // The game's record without the expected hash is left alone and says so.
    TestSupport::LogCapture log;
    // RebuildCircleMesh accepts this mesh, so it is the hash check in FixCircleMesh that turns it
    // away.
    std::vector<u8> payload = CircleMesh().bytes;
    const std::vector<u8> before = payload;
    FixCircleMesh(payload.data(), static_cast<u32>(payload.size()));
    EXPECT_EQ(payload, before);
    EXPECT_NE(log.Take().find("Prompt models: unexpected R_PERM circle prompt mesh"), std::string::npos);
}

TEST_F(Detours, TheBumperFireIsSqueezedVertically) {
    // Up to 0.498 on either side of zero the height is kept, and the part beyond is multiplied by
    // 0.8: 0.6 becomes 0.498 + 0.102 × 0.8 = 0.5796.
    for (const auto& [y, squeezed] : {std::pair{0.3, 0.3}, {0.6, 0.5796}, {-0.6, -0.5796}, {0.498, 0.498}}) {
        EXPECT_NEAR(SqueezeY(y), squeezed, 1e-12) << y;
    }
    PromptFixture::MeshGroup g = PromptFixture::WriteMeshGroup(
        {{PromptFixture::Part({{0.1, 0.6, 0.2}, {0.3, -0.3, 0.4}, {0.0, 1.0, 0.0}}, {0, 1, 2})}});
    // The same rule applied to stored vertices: 1.0 becomes 0.498 + 0.502 × 0.8 = 0.8996. The
    // tolerance is wider here because the mesh does not keep positions in double precision.
    SqueezeBumperMesh(g.bytes);
    const Mesh mesh = g.Read();
    const std::vector<Vec3> p = mesh.ReadPositions(mesh.parts[0][0]);
    EXPECT_NEAR(p[0][1], 0.5796, 1e-6);
    EXPECT_NEAR(p[1][1], -0.3, 1e-6);
    EXPECT_NEAR(p[2][1], 0.8996, 1e-6);
    EXPECT_NEAR(p[0][0], 0.1, 1e-6);
    TestSupport::LogCapture log;
    // The entry point for game data accepts only the mesh it knows, so this small one is reported
    // as unexpected.
    FixBumperMesh(g.bytes.data(), static_cast<u32>(g.bytes.size()));
    EXPECT_NE(log.Take().find("Prompt models: unexpected bumper fire mesh"), std::string::npos);
}

} // namespace
