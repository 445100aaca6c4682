/*
 * Plants shader programs in a temporary game folder, runs the whole build over them with a fake
 * renderer and returns the captured error text and stage words. The constructor wires the build
 * environment to the fixture's own fields through lambdas that capture this, so a test moves the
 * clock or changes the mark simply by assigning the field, even between two runs. The cache lives
 * in a separate user folder and outlasts a run until ReopenCache replaces it.
 */
#include "build_fixture.h"

#include <gtest/gtest.h>

#include "assembled_programs.h"
#include "gpu/aot/build_driver.h"
#include "gpu/aot/build_progress.h"
#include "gpu/aot/wad_index.h"
#include "gpu/gcn/input.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "support/shader_image.h"

namespace AotTest {

Gpu::Recipe MakeRecipe(std::uint8_t stage, std::uint64_t codeHash, std::uint64_t fetchHash, std::uint32_t salt) {
    Gcn::Input input;
    input.stage = stage;
    // The salt starts at bit 8, so salt 1 gives 0x100; its top 8 bits are shifted out and cannot
    // tell recipes apart.
    input.pgmRsrc2 = salt << 8;
    if (stage == 1) {
        input.psInputEna = 2;
        input.psInputAddr = 2;
        input.colFormat = 4; // target 0 is written
    }
    return Gpu::Recipe::Make(input, codeHash, fetchHash, {});
}

std::uint64_t CodeHash(const std::vector<u32>& words) {
    return Zeph::PieceHash::Hash64(words.data(), words.size() * 4);
}

BuildFixture::BuildFixture() {
    Zeph::PieceHash::Testing::ForceImplementationForTest(false);
    ReopenCache();
    env.gameFolder = game.path();
    env.workers = 2;
    env.wallSecondsForTest = [this] { return now; };
    env.prebuildMark = [this] { return mark; };
    env.beginPrebuild = [this] { ++begun; };
    env.endPrebuild = [this] { ++ended; };
}

// The stage observer is global and Run's captures a local, so it is also cleared here in case Run
// was left early.
BuildFixture::~BuildFixture() { Gpu::Aot::SetStageObserver({}); }

void BuildFixture::ReopenCache() {
    // Assignment alone would construct the new cache while the old one is still alive.
    cache.reset();
    cache = std::make_unique<Gpu::ShaderCache>();
    EXPECT_TRUE(cache->Open(user.path(), true));
}

void BuildFixture::WriteProgramFile(const std::string& relative, const std::vector<std::vector<u8>>& programs) {
    // The first program always starts at offset 64, which the compile tests use as its code
    // offset. A second one after a 100-byte program starts at 64 + 100 + 40 = 204.
    std::string bytes(64, '\x5A');
    for (const auto& p : programs) {
        bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
        bytes.append(40, '\x11');
    }
    game.Write(relative, bytes);
}

void BuildFixture::WriteDefaultGame() {
    const Assembled& a = Programs();
    // ProgramBytes takes 1 for vertex and 0 for pixel, the reverse of MakeRecipe.
    auto vertex = TestSupport::ProgramBytes(a.vertex, {.stage = 1});
    const auto* fetch = reinterpret_cast<const u8*>(a.fetch.data());
    vertex.insert(vertex.end(), fetch, fetch + a.fetch.size() * 4);
    WriteProgramFile("eboot.bin", {TestSupport::ProgramBytes(a.pixel, {.stage = 0})});
    WriteProgramFile("EXEC/WAD/a.wad", {vertex});
}

BuildRun BuildFixture::Run() {
    BuildRun run;
    Gpu::Aot::SetStageObserver([&run](std::uint32_t s) { run.stages.push_back(s); });
    testing::internal::CaptureStderr();
    Gpu::Aot::RunAotBuild(renderer, *cache, env);
    run.err = testing::internal::GetCapturedStderr();
    Gpu::Aot::SetStageObserver({});
    return run;
}

std::filesystem::path BuildFixture::IndexPath() const {
    return cache->Folder() / Gpu::Aot::WadIndexFileName();
}

} // namespace AotTest
