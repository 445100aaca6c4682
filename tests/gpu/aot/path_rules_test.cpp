/*
 * Checks three small helpers: the name derived from a wad path, the temporary path used beside a
 * file, and the hooks that feed the shader cache's progress counters.
 */
#include <filesystem>
#include <gtest/gtest.h>

#include "gpu/aot/path_rules.h"
#include "gpu/cache/shader_cache.h"
#include "host/file_replace.h"

namespace {

TEST(WadName, FollowsTheStandardExtensionRule) {
    const struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"x/y/Level01.wad", "LEVEL01"}, {"x/y/Level01.WAD", "LEVEL01"}, {"Level01.Wad", "LEVEL01"},
        {"/app0/EXEC/WAD/menu.wad", "MENU"}, {"a.b.wad", "A.B"},
        {"x/y/Level01.wad.bak", ""}, {"x/y/Level01.wadx", ""}, {"x/y/Level01", ""},
        {".wad", ""}, {"x/.wad", ""}, {"..", ""}, {"", ""},
    };
    // The extension is matched without regard to case and must be the last one; the rest of the
    // file name is put in upper case, so a.b.wad gives A.B. A name that is only .wad counts as
    // having no extension and gives an empty result.
    for (const Case& c : cases) {
        EXPECT_EQ(Gpu::Aot::WadNameOf(c.path), c.name) << c.path;
    }
    EXPECT_EQ(Gpu::Aot::WadNameOf(static_cast<const char*>(nullptr)), "");
}

TEST(TempPath, AppendsTheSuffixInPlace) {
    const struct Case {
        const char* path;
        const char* temp;
    } cases[] = {
        {"C:/cache/pipeline.bin", "C:/cache/pipeline.bin.tmp"},
        {"/cache/wad-hash2-aes.index", "/cache/wad-hash2-aes.index.tmp"},
        {"name", "name.tmp"},
    };
    for (const Case& c : cases) {
        std::filesystem::path p = c.path;
        // The argument itself is changed and returned, so a caller that still needs the final path
        // must copy it first. Appending keeps the old extension, where replacing it would give
        // pipeline.tmp.
        std::filesystem::path& same = Host::TempPath(p);
        EXPECT_EQ(&same, &p);
        EXPECT_EQ(p.string(), c.temp);
    }
}

TEST(ProgressHooks, AddToTheShaderCounters) {
    Gpu::ShaderCache cache;
    const auto hooks = Gpu::Aot::MakeProgressHooks(cache);
    // queued takes a number while done counts one per call, and both must update the plain and the
    // 64 counter.
    hooks.queued(5);
    hooks.done();
    hooks.done();
    auto& p = cache.progress();
    EXPECT_EQ(p.shaders_requested.load(), 5u);
    EXPECT_EQ(p.shaders_requested64.load(), 5u);
    EXPECT_EQ(p.shaders_finished.load(), 2u);
    EXPECT_EQ(p.shaders_finished64.load(), 2u);
}

} // namespace
