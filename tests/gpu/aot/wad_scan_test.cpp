/*
 * Builds WAD files record by record, walks them, and checks what the walk gathers: record counts,
 * model layouts, submesh bindings, program pairs and textures. Walk turns an exception from
 * WalkWad into the scan's error text, so one table can hold good and failing files. Bindings take
 * the most care, since groups refer to materials and models by name and may stand before or after
 * them. The last test also goes through ScanWad, which maps a file from disk.
 */
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

#include "gpu/aot/wad_scan.h"
#include "support/asset_image.h"
#include "support/temp_dir.h"

namespace {

using namespace Gpu::Aot;
using TestSupport::WadWriter;

// The walk's result, or its failure text in `error`.
WadScan Walk(const std::vector<u8>& bytes) {
    WadScan scan;
    try {
        WalkWad(bytes, VertexFormatWords{}, scan);
    } catch (const std::exception& e) {
        // What the walk had gathered before it failed stays in the scan beside the text.
        scan.error = e.what();
    }
    return scan;
}

// Makes one version-1 model with a segment of one submesh for each entry. An entry is an index
// into the material list of a model group, not into the materials of the file.
std::vector<u8> Mesh(std::vector<u16> submeshMaterials) {
    TestSupport::MeshSegmentSpec parts;
    for (const u16 m : submeshMaterials) {
        parts.push_back({.material = m, .submeshes = {{{1, m}}}});
    }
    return TestSupport::MeshGroupPayload(1, {{parts}});
}

std::vector<u8> Material(u32 shaderId) {
    return TestSupport::MaterialPayload(0, {{.shaderId = shaderId}});
}

TEST(WadWalk, RecordHeadersAndAlignment) {
    using Build = std::function<void(WadWriter&)>;
    // The last argument of Add sets the size stated in the header. Kind 0 may state 1000 bytes
    // with nothing behind it, while kind 0x99 stating 6 bytes with 5 present lies outside the
    // file.
    const struct Case {
        const char* name;
        Build build;
        u32 records;
        std::string error;
    } cases[] = {
        {"one bare header with a size", [](WadWriter& w) { w.Add(0, "", {}, 1000); }, 1, ""},
        {"payload 20 puts the next record at 96",
         [](WadWriter& w) {
             w.Add(0x99, "x", std::vector<u8>(20, 0xAA));
             // Add returns the offset of the header it wrote. A failed ASSERT leaves only this
             // lambda, so the case is still walked.
             ASSERT_EQ(w.Add(TestSupport::kWadGroupBegin, ""), 96u);
             w.Add(TestSupport::kWadGroupEnd, "");
         },
         3, ""},
        {"eight stray bytes",
         [](WadWriter& w) {
             w.Add(0x99, "x", std::vector<u8>(16, 0));
             // Too few bytes for another header, but the walk must not pass over them as if they
             // were padding.
             w.bytes.resize(w.bytes.size() + 8, 0);
         },
         1, kOutsideRecord},
        {"unpadded last payload", [](WadWriter& w) { w.Add(0x99, "x", std::vector<u8>(5, 1)); }, 1, ""},
        {"payload past the file", [](WadWriter& w) { w.Add(0x99, "x", std::vector<u8>(5, 1), 6); }, 0, kOutsideRecord},
        {"group end first", [](WadWriter& w) { w.Add(TestSupport::kWadGroupEnd, ""); }, 1, "Unbalanced WAD group end"},
        {"file ends inside a group", [](WadWriter& w) { w.Add(TestSupport::kWadGroupBegin, ""); }, 1, "Unbalanced WAD group start"},
        {"version-2 mesh group outside a group",
         [](WadWriter& w) { w.Add(TestSupport::kWadMeshGroup, "g", TestSupport::MeshGroupPayload(2)); }, 1,
         "Unsupported model/geometry source version"},
        {"members outside groups and with payloads",
         [](WadWriter& w) {
             // A member outside a group and a member with a payload are both allowed, and both
             // count as records.
             w.Add(TestSupport::kWadMember, "m");
             w.Add(TestSupport::kWadGroupBegin, "");
             w.Add(TestSupport::kWadMember, "m", std::vector<u8>(4, 0));
             w.Add(TestSupport::kWadGroupEnd, "");
         },
         4, ""},
        {"a short texture record is not read", [](WadWriter& w) { w.Add(TestSupport::kWadTexture, "t", {7, 0, 0}); }, 1, ""},
    };
    for (const Case& c : cases) {
        WadWriter w;
        c.build(w);
        const WadScan scan = Walk(w.bytes);
        EXPECT_EQ(scan.error, c.error) << c.name;
        // A failed walk ends early, so its count is not compared.
        if (c.error.empty()) {
            EXPECT_EQ(scan.recordCount, c.records) << c.name;
        }
    }
}

TEST(WadWalk, ModelGroupsBindSubmeshesToTheirMaterials) {
    const auto group = [](WadWriter& w, bool modelGroup) {
        w.Add(TestSupport::kWadGroupBegin, "");
        if (modelGroup) {
            // 0x2002 marks a model group just as the plain 2 used further down does. Without this
            // record the group binds nothing.
            w.Add(TestSupport::kWadMeshGroup, "", TestSupport::MeshGroupPayload(0x2002));
        }
        w.Add(TestSupport::kWadMember, "m1");
        // Matches no record in the file, which must not be an error.
        w.Add(TestSupport::kWadMember, "unknown");
        w.Add(TestSupport::kWadMember, "geo");
        w.Add(TestSupport::kWadGroupEnd, "");
    };
    // Materials and models are numbered separately in file order: m0 and the two m1 are materials
    // 0, 1 and 2, while other and geo are models 0 and 1.
    const auto assets = [](WadWriter& w) {
        w.Add(TestSupport::kWadMaterial, "m0", Material(1));
        w.Add(TestSupport::kWadMeshGroup, "other", Mesh({0}));
        w.Add(TestSupport::kWadMaterial, "m1", Material(2));
        w.Add(TestSupport::kWadMeshGroup, "geo", Mesh({0, 0}));
        w.Add(TestSupport::kWadMaterial, "m1", Material(3)); // the first of a name counts
    };
    using Bindings = std::vector<WadSubmeshBinding>;
    // A binding holds model, submesh and material. Both submeshes of geo, model 1, use entry 0 of
    // the group's list, which is m1, material 1 of the file; that gives {1, 0, 1} and {1, 1, 1}.
    // When the group comes first, its names can be resolved only once the later records have been
    // read.
    const struct Case {
        const char* name;
        bool groupFirst, modelGroup;
        Bindings want;
    } cases[] = {
        {"records before the group", false, true, Bindings{{1, 0, 1}, {1, 1, 1}}},
        {"records after the group", true, true, Bindings{{1, 0, 1}, {1, 1, 1}}},
        {"no version-2 record", false, false, Bindings{}},
    };
    for (const Case& c : cases) {
        WadWriter w;
        if (c.groupFirst) {
            group(w, c.modelGroup);
            assets(w);
        } else {
            assets(w);
            group(w, c.modelGroup);
        }
        const WadScan scan = Walk(w.bytes);
        ASSERT_EQ(scan.error, "") << c.name;
        EXPECT_EQ(scan.bindings, c.want) << c.name;
        // The second m1 is kept in the list too, although its name leads to the first.
        EXPECT_EQ(scan.materials.size(), 3u) << c.name;
        // Every model keeps its layout, named by a group or not.
        const std::vector<std::vector<std::vector<u64>>> layouts = {{{1}}, {{1}, {1}}};
        EXPECT_EQ(scan.layouts, layouts) << c.name;
    }

    // A model named by two model groups is bound once per group, with that group's materials;
    // a submesh index past a group's list fails.
    WadWriter twice;
    assets(twice);
    // The same submesh index 0 means material 0 in the first group and material 1 in the second.
    for (const char* material : {"m0", "m1"}) {
        twice.Add(TestSupport::kWadGroupBegin, "");
        twice.Add(TestSupport::kWadMeshGroup, "", TestSupport::MeshGroupPayload(2));
        twice.Add(TestSupport::kWadMember, material);
        twice.Add(TestSupport::kWadMember, "geo");
        twice.Add(TestSupport::kWadGroupEnd, "");
    }
    EXPECT_EQ(Walk(twice.bytes).bindings, (Bindings{{1, 0, 0}, {1, 1, 0}, {1, 0, 1}, {1, 1, 1}}));

    WadWriter outside;
    outside.Add(TestSupport::kWadMaterial, "m1", Material(2));
    // The group below lists one material, so index 1 of the second submesh has no entry.
    outside.Add(TestSupport::kWadMeshGroup, "geo", Mesh({0, 1}));
    outside.Add(TestSupport::kWadGroupBegin, "");
    outside.Add(TestSupport::kWadMeshGroup, "", TestSupport::MeshGroupPayload(2));
    outside.Add(TestSupport::kWadMember, "m1");
    outside.Add(TestSupport::kWadMember, "m1x", std::vector<u8>(4, 0)); // with a payload: no member
    outside.Add(TestSupport::kWadMember, "geo");
    outside.Add(TestSupport::kWadGroupEnd, "");
    EXPECT_EQ(Walk(outside.bytes).error, "Submesh material index outside model list");
}

TEST(WadWalk, PairsAndTexturesOfTheFile) {
    WadWriter w;
    const std::vector<u8> dxt1 = TestSupport::TexturePayload(TestSupport::DdsFile({.fourCc = "DXT1"}));
    const std::vector<u8> dxt5 = TestSupport::TexturePayload(TestSupport::DdsFile({.fourCc = "DXT5"}));
    w.Add(TestSupport::kWadTexture, "tex", dxt1);
    w.Add(TestSupport::kWadProgramSet, "set", TestSupport::ProgramSetPayload({{{.shaderId = 4}, {.shaderId = 5}}}));
    w.Add(TestSupport::kWadTexture, "tex", dxt5); // the later record of a name replaces the earlier
    w.Add(TestSupport::kWadTexture, "other", TestSupport::TexturePayload(TestSupport::DdsFile({}), 3));
    // Adds no pairs and causes no error, but still counts as a record.
    w.Add(TestSupport::kWadProgramSet, "dbg_set", {1, 2, 3});
    const WadScan scan = Walk(w.bytes);
    ASSERT_EQ(scan.error, "");
    ASSERT_EQ(scan.pairs.size(), 2u);
    EXPECT_EQ(scan.pairs[1].shaderId, 5u);
    ASSERT_EQ(scan.textures.size(), 1u);
    // The value comes from the DXT5 payload, which shows that the second tex replaced the first.
    EXPECT_EQ(scan.textures.at("tex").dataFormat, 37);
    EXPECT_EQ(scan.recordCount, 5u);

    // Through the file: the mapping stays with the scan; an empty file cannot be walked.
    TestSupport::TempDir dir;
    WadScan mapped;
    // Passed with an explicit length, because the bytes contain zeros that would end a C string
    // early.
    ScanWad(mapped, dir.Write("a.wad", {reinterpret_cast<const char*>(w.bytes.data()), w.bytes.size()}), {});
    ASSERT_TRUE(mapped.file);
    EXPECT_EQ(mapped.file->size(), w.bytes.size());
    EXPECT_EQ(mapped.pairs.size(), 2u);
    const auto empty = dir.Write("empty.wad", "");
    try {
        ScanWad(mapped, empty, {});
        // Reached only if ScanWad returns, so a missing exception fails the test as well.
        ADD_FAILURE() << "an empty file was walked";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Empty " + empty.string());
    }
}

} // namespace
