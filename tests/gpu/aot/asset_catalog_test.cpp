/*
 * Builds small game folders on disk and checks which WADs the catalog lists, what a scan of each
 * one holds and which error ends a build. Archive produces a WAD whose contents follow from a
 * seed, Game writes such WADs next to a synthetic executable, and Summary turns a scan into text.
 * Because the seeds are known, a scan can be tied to its file, and catalogs built with different
 * worker counts can be compared line by line.
 */
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <string>

#include "assembled_programs.h"
#include "gpu/aot/asset_catalog.h"
#include "record_fixture.h"
#include "support/asset_image.h"
#include "support/temp_dir.h"

namespace {

using namespace Gpu::Aot;
using AotTest::ErrorOf;
namespace fs = std::filesystem;

std::string Text(const std::vector<u8>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A game folder with the synthetic executable (one embedded pixel program) and `wads` below
// EXEC/WAD, by relative path.
struct Game {
    TestSupport::TempDir dir;

    // Writes eboot.bin first and then the WADs by their path below EXEC/WAD. Passing an empty list
    // and false leaves the WAD folder out, which the failure test needs.
    explicit Game(const std::vector<std::pair<std::string, std::vector<u8>>>& wads, bool withWadFolder = true) {
        TestSupport::EbootSpec spec = TestSupport::DefaultEbootSpec();
        // The embedded program's hash 0xE0 is how the tests recognise it in the catalog.
        spec.tables[0] = {{TestSupport::EmbeddedPair{{AotTest::Linked(0, 0xE0)}}}};
        dir.Write("eboot.bin", Text(TestSupport::WriteEboot(spec).bytes));
        if (withWadFolder) {
            fs::create_directories(Wads());
        }
        for (const auto& [path, bytes] : wads) {
            dir.Write(fs::path("EXEC/WAD") / path, Text(bytes));
        }
    }
    fs::path Wads() const { return dir.path() / "EXEC" / "WAD"; }
};

// A WAD whose every record kind depends on `seed`.
std::vector<u8> Archive(u32 seed) {
    // Nine records are added in all, the number that the scan tests expect. The group in the
    // middle names "mat" and "geo" as members, and that ties the two submeshes of "geo" to the
    // material, giving the bindings {0, 0, 0} and {0, 1, 0}.
    TestSupport::WadWriter w;
    w.Add(TestSupport::kWadMaterial, "mat", TestSupport::MaterialPayload(seed, {{.shaderId = seed, .refs = {{1, "tex"}}}}));
    w.Add(TestSupport::kWadMeshGroup, "geo",
          TestSupport::MeshGroupPayload(1, {{{{.submeshes = {{{static_cast<u8>(seed), 3}}, {}}}}}}));
    w.Add(TestSupport::kWadGroupBegin, "");
    w.Add(TestSupport::kWadMeshGroup, "", TestSupport::MeshGroupPayload(2));
    w.Add(TestSupport::kWadMember, "mat");
    w.Add(TestSupport::kWadMember, "geo");
    w.Add(TestSupport::kWadGroupEnd, "");
    // The vertex hash is the seed and the pixel hash its complement, so swapped stages or programs
    // from another WAD show up in the summary.
    TestSupport::ProgramPairSpec pair{.shaderId = seed, .vertex = AotTest::Linked(1, seed), .pixel = AotTest::Linked(0, ~u64{seed})};
    pair.lists[0] = {4u | (seed % 16) << 9};
    w.Add(TestSupport::kWadProgramSet, "set", TestSupport::ProgramSetPayload({{pair}}));
    w.Add(TestSupport::kWadTexture, "tex",
          TestSupport::TexturePayload(TestSupport::DdsFile({.width = 4 + seed, .fourCc = "DXT5"})));
    return w.bytes;
}

// Everything a scan holds, as text, to compare scans.
std::string Summary(const WadScan& s) {
    std::ostringstream o;
    // Records whether a mapping exists, not its address, because two catalogs map the same file at
    // different places. The summary has to hold nothing else that differs between equal scans.
    o << "error=" << s.error << " records=" << s.recordCount << " mapped=" << (s.file != nullptr) << "\n";
    for (const auto& p : s.pairs) {
        // A pair may lack either program; a missing one is written as zeros instead of being
        // dereferenced.
        o << "pair " << p.shaderId << " " << p.mask << " v=" << (p.vertex ? p.vertex->hash : 0) << "@"
          << (p.vertex ? p.vertex->codeOffset : 0) << " p=" << (p.pixel ? p.pixel->hash : 0);
        for (const auto& in : p.inputs) {
            o << " in " << in.slot << "/" << in.semantic << "/" << in.fetchFormat;
        }
        o << "\n";
    }
    for (const auto& m : s.materials) {
        o << "material " << m.flags << " passes " << m.passes.size() << "\n";
    }
    for (const auto& [name, t] : s.textures) {
        o << "texture " << name << " " << int(t.dataFormat) << " " << t.width << "\n";
    }
    for (const auto& model : s.layouts) {
        for (const auto& submesh : model) {
            o << "layout";
            for (const u64 word : submesh) {
                o << " " << word;
            }
            o << "\n";
        }
    }
    for (const auto& b : s.bindings) {
        o << "binding " << b.model << " " << b.submesh << " " << b.material << "\n";
    }
    return o.str();
}

// The extension has to be .wad or .WAD, so c.Wad is left out. The folder rule looks at the
// immediate parent and minds case: bak/e.wad is dropped, while bak/sub/f.wad and Bak/g.wad stay.
// The folder d.wad and the dangling link are passed over without an error. Sorting is by character
// value, which puts Bak before a.WAD.
TEST(AssetCatalog, ListsWadsByExactExtensionOutsideBakFolders) {
    const std::vector<u8> wad = Archive(1);
    Game game({{"a.WAD", wad}, {"sub/b.wad", wad}, {"bak/sub/f.wad", wad}, {"Bak/g.wad", wad},
               {"c.Wad", wad}, {"bak/e.wad", wad}, {"d.wad/inner.txt", wad}});
    fs::create_symlink(game.Wads() / "missing.wad", game.Wads() / "dangling.wad");
    const std::vector<fs::path> want = {game.Wads() / "Bak/g.wad", game.Wads() / "a.WAD", game.Wads() / "bak/sub/f.wad",
                                        game.Wads() / "sub/b.wad"};
    EXPECT_EQ(ListCatalogWads(game.Wads()), want);

    // An entry whose status cannot be read ends the listing.
    fs::create_symlink(game.Wads() / "loop.wad", game.Wads() / "loop.wad");
    // rfind with position 0 tests for a prefix. The rest of the message depends on the path and
    // the system's wording.
    EXPECT_EQ(ErrorOf([&] { ListCatalogWads(game.Wads()); }).rfind("directory_entry::status: ", 0), 0u);
    EXPECT_EQ(ErrorOf([&] { ListCatalogWads(game.Wads() / "none"); })
                  .rfind("recursive_directory_iterator::recursive_directory_iterator: ", 0),
              0u);
}

TEST(AssetCatalog, BrokenWadKeepsOnlyItsErrorAndWorkersAgree) {
    std::vector<u8> broken = Archive(3);
    // Rounds the size up to a multiple of 16 and adds 8: 1000 bytes would become 1008 and then
    // 1016. The records before the tail stay intact, so the scan has read good data by the time it
    // meets the error and has to give it up.
    broken.resize(((broken.size() + 15) & ~std::size_t{15}) + 8, 0); // eight stray bytes
    Game game({{"a.wad", Archive(1)}, {"b.wad", Archive(2)}, {"c/broken.wad", broken}, {"d.WAD", Archive(4)},
               {"e.wad", Archive(5)}});

    Catalog one, many;
    // Worker counts of one and eight have to give the same scans in the same places, so results
    // may not depend on which worker finishes first.
    BuildCatalog(one, game.dir.path(), 1, 0);
    BuildCatalog(many, game.dir.path(), 8, 0);
    ASSERT_EQ(one.wads.size(), 5u);
    ASSERT_EQ(many.wads.size(), 5u);
    for (std::size_t i = 0; i < one.wads.size(); ++i) {
        EXPECT_EQ(Summary(one.wads[i]), Summary(many.wads[i])) << i;
    }
    EXPECT_EQ(one.gameFolder, game.dir.path());
    ASSERT_TRUE(one.eboot);
    ASSERT_EQ(one.embedded.size(), 1u);
    EXPECT_EQ(one.embedded[0].hash, 0xE0u);
    EXPECT_EQ(one.tables.engineTextures.size(), 6u);

    // The sorted list puts c/broken.wad at index 2. An unreadable WAD does not stop the build: it
    // keeps its place and its error, while mapping, record count and contents are cleared.
    const WadScan& failed = one.wads[2];
    EXPECT_EQ(failed.error, (game.Wads() / "c/broken.wad").string() + ": " + kOutsideRecord);
    EXPECT_FALSE(failed.file);
    EXPECT_EQ(failed.recordCount, 0u);
    EXPECT_TRUE(failed.pairs.empty() && failed.materials.empty() && failed.textures.empty() && failed.layouts.empty());
    // The files were written with seeds 1 to 5 in path order, so the WAD at index i carries seed i
    // + 1. A scan stored in the wrong place fails here.
    for (const std::size_t i : {0, 1, 3, 4}) {
        const WadScan& s = one.wads[i];
        EXPECT_EQ(s.error, "") << i;
        ASSERT_TRUE(s.file) << i;
        EXPECT_EQ(s.recordCount, 9u) << i;
        ASSERT_EQ(s.pairs.size(), 1u) << i;
        const u32 seed = s.pairs[0].shaderId;
        EXPECT_EQ(seed, i + 1) << i;
        EXPECT_EQ(s.bindings, (std::vector<WadSubmeshBinding>{{0, 0, 0}, {0, 1, 0}})) << i;
        EXPECT_EQ(s.textures.at("tex").width, 4 + seed) << i;
        // Later stages read code through the scan's own mapping.
        EXPECT_EQ(s.file->bytes()[s.pairs[0].vertex->codeOffset], 0xFF) << i;
    }
}

// Shows the order of the checks through a folder with several faults. Without a WAD folder the
// listing fails, but an unsupported MSAA level is reported ahead of that, and so is an executable
// that cannot be opened. An empty WAD folder is no error: the catalog then holds just the embedded
// program.
TEST(AssetCatalog, ExecutableAloneAndFailures) {
    Game empty({});
    Catalog catalog;
    BuildCatalog(catalog, empty.dir.path(), 4, 2);
    EXPECT_TRUE(catalog.wads.empty());
    EXPECT_EQ(catalog.embedded.size(), 1u);
    EXPECT_EQ(catalog.tables.msaaLevel, 2u);

    Game noFolder({}, false);
    EXPECT_EQ(ErrorOf([&] { BuildCatalog(catalog, noFolder.dir.path(), 4, 0); })
                  .rfind("recursive_directory_iterator::recursive_directory_iterator: ", 0),
              0u);
    EXPECT_EQ(ErrorOf([&] { BuildCatalog(catalog, noFolder.dir.path(), 4, 3); }), "Unsupported MSAA configuration");
    // The WAD folder is still absent here, so getting the open error shows that the executable is
    // opened before the WADs are listed.
    fs::remove(noFolder.dir.path() / "eboot.bin");
    EXPECT_EQ(ErrorOf([&] { BuildCatalog(catalog, noFolder.dir.path(), 4, 0); }),
              "Cannot open " + (noFolder.dir.path() / "eboot.bin").string());
}

} // namespace
