// The variant builder's toolkit of the game's own mesh-group code, over a mesh group written in
// the game's layout.
#include <algorithm>

#include <gtest/gtest.h>

#include "game/prompts/variant_builder.h"
#include "mesh_group_writer.h"

namespace {

using namespace Zeph::PromptModels;

// The game's own toolkit reads a mesh group in the game's layout and, for the Xbox face buttons,
// cuts the letter into the button's top: a shell and inlay over the eight corners, every index in
// range.
TEST(GameToolkit, ReadsTheGamesMeshesAndBuildsLetterButtons) {
    const VariantToolkit toolkit = GameVariantToolkit();
    std::vector<Vec3> corners;
    for (int k = 0; k < 8; ++k) {
        corners.push_back({k & 1 ? 1.0 : -1.0, k & 2 ? 1.0 : -1.0, k & 4 ? 0.5 : 0.0});
    }
    const auto group = PromptFixture::WriteMeshGroup({{PromptFixture::Part(corners, {0, 1, 2})}});
    const Mesh mesh = toolkit.codec.parse(group.bytes.data(), group.bytes.size());
    ASSERT_EQ(mesh.parts.size(), 1u);
    const SegmentKey key{0, 0};
    const char b = 'B';
    const GeneratedSegments made = toolkit.letterButton(&key, &b)(mesh);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].first, key);
    const Geometry& letter = made[0].second;
    const auto& positions = letter.attributes.at(kAttrPosition);
    EXPECT_GT(positions.size(), corners.size());
    EXPECT_TRUE(std::all_of(letter.indices.begin(), letter.indices.end(), [&](u32 i) { return i < positions.size(); }));
}

} // namespace
