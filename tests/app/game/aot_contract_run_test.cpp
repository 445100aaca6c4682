// The ahead-of-time build's contract over whole runs of the synthetic game's catalog variant
// (catalog tables in its executable, two archives): the first start predicts and compiles what
// the game then draws, so that its play compiles nothing; the next one reads the index and the
// contract from the cache and compiles nothing at all; derived again, the contract holds every
// recipe the draws recorded, its vertex stage fetching from a vertex buffer included; a vertex
// format the mesh does not describe is missed by name. Lazy starts share the archives' work out
// over four starts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

using GameTest::GameLog;
using GameTest::PlayMode;

// The number after `before` in the text, -1 when the text is not there.
long NumberAfter(const std::string& text, const std::string& before) {
    const std::size_t at = text.find(before);
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + before.size(), nullptr, 10);
}

// The whole line holding `part`; empty when there is none.
std::string LineWith(const std::string& text, const std::string& part) {
    const std::size_t at = text.find(part);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t begin = text.rfind('\n', at);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(from, text.find('\n', at) - from);
}

// The build's lines and the renderer's tallies of a log, for the failure messages.
std::string AotLines(const std::string& log) {
    std::string lines;
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        if (line.find("AOT:") != std::string::npos || line.find("Renderer stage compiles: ") != std::string::npos ||
            line.find("Recipes: ") != std::string::npos || line.find("Shader cache: ") != std::string::npos) {
            lines += line + "\n";
        }
        at = end + 1;
    }
    return lines;
}

// Moves the session's pre-build time back, so that the next start does not count the last build
// as a recent one.
void AgePrebuild(const std::filesystem::path& game, std::int64_t seconds) {
    const auto path = game / "_ostrevel_" / "launch.session";
    std::string bytes = TestSupport::TempDir::Read(path);
    ASSERT_EQ(bytes.size(), 32u) << path;
    std::int64_t time = 0;
    std::memcpy(&time, bytes.data() + 16, 8);
    ASSERT_GT(time, seconds);
    time -= seconds;
    std::memcpy(bytes.data() + 16, &time, 8);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The files below the game whose names start with one of `prefixes`.
std::vector<std::filesystem::path> FilesNamed(const std::filesystem::path& game, std::initializer_list<const char*> prefixes) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(game)) {
        const std::string name = entry.path().filename().string();
        for (const char* prefix : prefixes) {
            if (name.starts_with(prefix) && !name.ends_with(".tmp")) {
                found.push_back(entry.path());
            }
        }
    }
    return found;
}

// Deletes the contract's cache files, wherever the cache keeps them below the game.
void RemoveContractFiles(const std::filesystem::path& game) {
    const auto found = FilesNamed(game, {"contract-", "pipeline-contract-"});
    ASSERT_FALSE(found.empty()) << "no contract files below " << game;
    for (const auto& path : found) {
        std::filesystem::remove(path);
    }
}

TEST_F(PlayMode, TheContractPredictsWhatTheGameDraws) {
    const auto game = games_.path() / "catalog";
    std::string error;
    ASSERT_TRUE(
        GameTest::WriteGame(game, GameTest::kEndless, &error, std::nullopt, GameTest::FrameTimes::Off, {.catalogTables = true}))
        << error;
    // No 2-sample images on every device: one sample.
    games_.Write(game / "_ostrevel_" / "settings" / "config.cfg", "shader_mechanism = aot\nlazy_aot = false\nmsaa = 1\n");
    const std::vector<std::string> env = {"ZEPH_TEMP_AOT_MISSED=1"};

    // The first start has no recipes: the contract alone compiles what the game draws.
    PlayUntilLogged(game, {"AOT: done ("}, env);
    const std::string first = AotLines(GameLog(game));
    EXPECT_NE(first.find(fmt::format("AOT: {} programs in 3 files of the game", GameTest::kCatalogPrograms)),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("AOT: catalog of 2 WADs and 4 embedded programs"), std::string::npos) << first;
    EXPECT_NE(first.find("AOT: contract predicted 0 of 0 recipes"), std::string::npos) << first;
    EXPECT_NE(first.find(" kept for the next launches"), std::string::npos) << first;
    std::smatch pending;
    ASSERT_TRUE(std::regex_search(first, pending, std::regex(R"(AOT: contract: \d+ WAD variants total, (\d+) pending)")))
        << first;
    const long jobs = std::stol(pending[1]);
    ASSERT_GT(jobs, 0) << first;
    EXPECT_NE(first.find(fmt::format("AOT: contract: {0} jobs: {0} emitted as SPIR-V", jobs)), std::string::npos) << first;
    EXPECT_NE(LineWith(first, "AOT: contract: " + std::to_string(jobs) + " jobs").find(", 0 failed"), std::string::npos)
        << first;
    // Its play translates nothing.
    EXPECT_EQ(NumberAfter(first, "Renderer stage compiles: "), 0) << first;
    const long recipes = NumberAfter(first, "Recipes: ");
    ASSERT_GT(recipes, 0) << first;

    // The next start, past the recent-build window, reads the program index and the contract and
    // finds nothing to do.
    const auto index = FilesNamed(game, {"wad-hash2-"});
    ASSERT_EQ(index.size(), 1u);
    const auto indexWritten = std::filesystem::last_write_time(index[0]);
    AgePrebuild(game, 600);
    std::size_t before = GameLog(game).size();
    PlayUntilLogged(game, {"AOT: done ("}, env);
    const std::string next = AotLines(GameLog(game).substr(before));
    EXPECT_NE(next.find(" read from the cache ("), std::string::npos) << next;
    EXPECT_EQ(std::filesystem::last_write_time(index[0]), indexWritten) << "the index was written again";
    EXPECT_NE(next.find(" pending (0 embedded), 0 started now"), std::string::npos) << next;
    // Its play finds every stage in the cache: made ready ahead of the draws from the archives'
    // used-shader lists, or by the stage compile.
    EXPECT_EQ(NumberAfter(next, "Renderer stage compiles: "), 0) << next;
    long ready = NumberAfter(next, " translated, ") + NumberAfter(next, " from cached SPIR-V, ");
    const std::regex readAhead(R"((\d+) made ready, (\d+) were)");
    for (auto m = std::sregex_iterator(next.begin(), next.end(), readAhead); m != std::sregex_iterator(); ++m) {
        ready += std::stol((*m)[1]) + std::stol((*m)[2]);
    }
    EXPECT_GE(ready, recipes) << next;

    // Without its cache files the contract is derived again and holds every recipe the draws
    // recorded.
    RemoveContractFiles(game);
    AgePrebuild(game, 600);
    before = GameLog(game).size();
    PlayUntilLogged(game, {"AOT: done ("}, env);
    const std::string derived = AotLines(GameLog(game).substr(before));
    // The triangle's vertex program fetches its corners: the format its mesh's stream and program
    // set describe is the one the game's V# has.
    EXPECT_NE(derived.find(fmt::format("AOT: contract predicted {0} of {0} recipes (1 of 1 with", recipes)),
              std::string::npos)
        << derived;
    EXPECT_EQ(derived.find("AOT:   missed stage"), std::string::npos) << derived;
}

TEST_F(PlayMode, AVertexFormatNoMeshDescribesIsMissed) {
    const auto game = games_.path() / "undescribed";
    std::string error;
    ASSERT_TRUE(GameTest::WriteGame(game, GameTest::kEndless, &error, std::nullopt, GameTest::FrameTimes::Off,
                                    {.catalogTables = true, .catalogMeshOmitsPositions = true}))
        << error;
    games_.Write(game / "_ostrevel_" / "settings" / "config.cfg", "shader_mechanism = aot\nlazy_aot = false\nmsaa = 1\n");
    const std::vector<std::string> env = {"ZEPH_TEMP_AOT_MISSED=1"};

    // The contract gives the position slot the default format: the draw's vertex stage is not
    // among its jobs and the play translates it.
    PlayUntilLogged(game, {"AOT: done ("}, env);
    const std::string first = AotLines(GameLog(game));
    EXPECT_TRUE(std::regex_search(first, std::regex(R"(AOT: contract: (\d+) jobs: \1 emitted as SPIR-V.*, 0 failed)")))
        << first;
    EXPECT_EQ(NumberAfter(first, "Renderer stage compiles: "), 1) << first;
    const long recipes = NumberAfter(first, "Recipes: ");
    ASSERT_GT(recipes, 1) << first;

    // Derived again with the draws' recipes, the contract names the one it missed.
    RemoveContractFiles(game);
    AgePrebuild(game, 600);
    const std::size_t before = GameLog(game).size();
    PlayUntilLogged(game, {"AOT: done ("}, env);
    const std::string derived = AotLines(GameLog(game).substr(before));
    EXPECT_NE(derived.find(fmt::format("AOT: contract predicted {} of {} recipes (0 of 1 with", recipes - 1, recipes)),
              std::string::npos)
        << derived;
    const std::string missed = "AOT:   missed stage 0 code ";
    const std::size_t at = derived.find(missed);
    EXPECT_NE(at, std::string::npos) << derived;
    EXPECT_EQ(derived.find(missed, at + 1), std::string::npos) << derived;
}

TEST_F(PlayMode, LazyStartsShareTheContractsArchiveWork) {
    const auto game = games_.path() / "lazy";
    std::string error;
    // The build runs beside the play, which goes on until the build is done.
    ASSERT_TRUE(
        GameTest::WriteGame(game, GameTest::kEndless, &error, std::nullopt, GameTest::FrameTimes::Off, {.catalogTables = true}))
        << error;
    games_.Write(game / "_ostrevel_" / "settings" / "config.cfg", "shader_mechanism = aot\nlazy_aot = true\nmsaa = 1\n");
    const std::regex line(R"(AOT: contract: (\d+) WAD variants total, (\d+) pending \((\d+) embedded\), (\d+) started now)"
                          R"( \(lazy: 25% of WAD total\))");
    long wadVariants = -1;
    for (int start = 1; start <= 5; ++start) {
        SCOPED_TRACE(start);
        const std::size_t before = GameLog(game).size();
        PlayUntilLogged(game, {"AOT: done ("});
        AgePrebuild(game, 600);
        const std::string log = AotLines(GameLog(game).substr(before));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, line)) << log;
        const long total = std::stol(m[1]), pending = std::stol(m[2]), embedded = std::stol(m[3]),
                   started = std::stol(m[4]);
        // Every start counts the same archive variants, compiled or not.
        wadVariants = wadVariants < 0 ? total : wadVariants;
        EXPECT_EQ(total, wadVariants) << log;
        if (start <= 4) {
            // The embedded programs and a quarter of the archives' variants, or what is left of them
            // (the play compiles what it draws first).
            EXPECT_EQ(embedded, start == 1 ? 3 : 0) << log;
            EXPECT_EQ(started, std::min(embedded + (total + 3) / 4, pending)) << log;
            EXPECT_GT(started, 0) << log;
            EXPECT_NE(log.find(fmt::format("AOT: contract: {0} jobs: {0} emitted as SPIR-V", started)), std::string::npos)
                << log;
        } else {
            EXPECT_EQ(pending, 0) << log;
            EXPECT_EQ(started, 0) << log;
        }
    }
    EXPECT_GE(wadVariants, 8);
}

} // namespace
