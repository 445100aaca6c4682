#pragma once
// A game folder, a shader cache and a fake renderer for runs of the whole build: programs planted
// in eboot.bin and the WAD files, recipes for them, and the clocks and launch session the build
// reads, all under the test's control.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_renderer.h"
#include "gpu/aot/build_renderer.h"
#include "gpu/cache/shader_cache.h"
#include "orbis/common/types.h"
#include "support/temp_dir.h"

namespace AotTest {

// A recipe of `stage` (0 vertex, 1 pixel, 2 compute) for code of this hash; `salt` tells apart
// recipes that are otherwise equal.
Gpu::Recipe MakeRecipe(std::uint8_t stage, std::uint64_t codeHash, std::uint64_t fetchHash = 0, std::uint32_t salt = 0);
// The piece hash of the words' bytes, as the scan keys a program.
std::uint64_t CodeHash(const std::vector<u32>& words);

struct BuildRun {
    std::string err;              // what the build wrote to the standard error stream
    std::vector<std::uint32_t> stages; // every stage word as it was stored
};

class BuildFixture {
public:
    BuildFixture();
    ~BuildFixture();

    // Writes a file below the game folder whose content is filler around the programs' bytes
    // (each with its footer; a vertex program is followed by its fetch shader).
    void WriteProgramFile(const std::string& relative, const std::vector<std::vector<u8>>& programs);
    // eboot.bin with the assembled pixel program and EXEC/WAD/a.wad with the vertex program.
    void WriteDefaultGame();
    // Opens a fresh shader cache on the user folder (the old one is closed first).
    void ReopenCache();
    BuildRun Run();
    std::filesystem::path IndexPath() const;

    TestSupport::TempDir game;
    TestSupport::TempDir user;
    std::unique_ptr<Gpu::ShaderCache> cache;
    FakeRenderer renderer;
    Gpu::Aot::BuildEnvironment env;
    Gpu::Aot::PrebuildMark mark;
    std::uint64_t now = 1'900'000'000; // wall-clock seconds
    int begun = 0;
    int ended = 0;
};

} // namespace AotTest
