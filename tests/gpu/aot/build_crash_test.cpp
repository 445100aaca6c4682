#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "assembled_programs.h"
#include "build_fixture.h"
#include "gpu/aot/build_driver.h"
#include "gpu/aot/wad_index.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"
#include "support/shader_image.h"

namespace {

using namespace AotTest;
namespace fs = std::filesystem;

constexpr std::uint32_t kPrograms = 300;

// Program i: the pixel program exporting another colour, so that every one is other code and
// translates to other SPIR-V.
std::vector<u32> ProgramNumber(std::uint32_t i) {
    std::vector<u32> code = Programs().pixel;
    code[3] = 0x3F800000 + (i << 13); // a float the export's half precision keeps apart
    return code;
}

// The launch session's pre-build mark as a small file, as the session keeps it across a kill.
struct SessionFile {
    fs::path path;
    Gpu::Aot::PrebuildMark Read() const {
        Gpu::Aot::PrebuildMark mark;
        std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(&mark), sizeof mark);
        return mark;
    }
    void Write(const Gpu::Aot::PrebuildMark& mark) const {
        const fs::path temp = path.string() + ".tmp";
        std::ofstream(temp, std::ios::binary).write(reinterpret_cast<const char*>(&mark), sizeof mark);
        fs::rename(temp, path);
    }
};

std::uint64_t Now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One start of the runtime as far as the build goes: the cache opened, the build run, the end.
[[noreturn]] void Start(const fs::path& game, const fs::path& user, const SessionFile& session,
                        const std::vector<Gpu::Recipe>& recipes, const fs::path& log) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 2) < 0) {
        _exit(2);
    }
    Gpu::ShaderCache cache;
    if (!cache.Open(user, true)) {
        _exit(3);
    }
    FakeRenderer renderer;
    renderer.recipes = recipes;
    Gpu::Aot::BuildEnvironment env;
    env.gameFolder = game;
    env.workers = 2;
    env.prebuildMark = [&] { return session.Read(); };
    env.beginPrebuild = [&] { session.Write({Gpu::Aot::kPrebuildMarker, Now()}); };
    Gpu::Aot::RunAotBuild(renderer, cache, env);
    _exit(0);
}

std::size_t CachedOf(Gpu::ShaderCache& cache, const std::vector<Gpu::Recipe>& recipes) {
    std::size_t n = 0;
    for (const Gpu::Recipe& r : recipes) {
        n += cache.HasShader(r.RebuildKey(r.Salt1(), r.Salt2())) ? 1 : 0;
    }
    return n;
}

TEST(AotBuildCrash, KilledOrEndedStartsLeaveWhatTheNextStartCanCarryOn) {
    Zeph::PieceHash::Testing::ForceImplementationForTest(false);
    TestSupport::TempDir game;
    std::vector<std::vector<u8>> files(3);
    std::vector<Gpu::Recipe> recipes;
    for (std::uint32_t i = 0; i < kPrograms; ++i) {
        const std::vector<u32> code = ProgramNumber(i);
        const auto bytes = TestSupport::ProgramBytes(code, {.stage = 0});
        auto& file = files[i % 3];
        file.insert(file.end(), bytes.begin(), bytes.end());
        file.insert(file.end(), 24, 0x11);
        recipes.push_back(MakeRecipe(1, CodeHash(code)));
    }
    for (std::uint32_t k = 0; k < 3; ++k) {
        const char* name[] = {"eboot.bin", "EXEC/WAD/one.wad", "EXEC/WAD/two.WAD"};
        game.Write(name[k], std::string(files[k].begin(), files[k].end()));
    }
    std::vector<std::uint64_t> sizes;
    const std::uint64_t key = Gpu::Aot::CatalogKey(game.path(), Gpu::Aot::ListBuildFiles(game.path()), sizes);

    // How long one whole start takes here (a sanitizer build is slower): kills land inside it.
    std::uint64_t window = 0;
    {
        TestSupport::TempDir other;
        const SessionFile fresh{other.path() / "session.bin"};
        fresh.Write({});
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Start(game.path(), other.path(), fresh, recipes, other.path() / "start.log");
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        window = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    }

    std::mt19937 rng(89);
    int kills = 0, ends = 0, partial = 0; // partial: killed half-way through the compiles
    // Each life starts from an empty cache and ends with a start that runs to its end.
    constexpr int kLives = 6, kRounds = 6;
    for (int life = 0; life < kLives; ++life) {
        TestSupport::TempDir user;
        const SessionFile session{user.path() / "session.bin"};
        session.Write({});
        const fs::path log = user.path() / "start.log";
        const fs::path index = user.path() / "shader_cache" / Gpu::Aot::WadIndexFileName();
        std::size_t cached = 0;
        for (int round = 0; round <= kRounds; ++round) {
            SCOPED_TRACE(testing::Message() << "life " << life << " round " << round);
            // Every other start follows the last one within 600 s; the others come later. The last
            // start runs to its end.
            const bool last = round == kRounds;
            const bool later = round % 2 == 0 || last;
            if (later) {
                Gpu::Aot::PrebuildMark mark = session.Read();
                if (mark.time != 0) {
                    mark.time -= 600;
                    session.Write(mark);
                }
            }
            const bool recent = Gpu::Aot::RecentBuild(session.Read(), Now());
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                Start(game.path(), user.path(), session, recipes, log);
            }
            const auto deadline =
                std::chrono::steady_clock::now() + (last ? std::chrono::microseconds(120'000'000)
                                                         : std::chrono::microseconds(rng() % (window + 1)));
            int status = 0;
            pid_t done = 0;
            while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (done == 0) {
                ::kill(pid, SIGKILL);
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            }
            const bool ended = WIFEXITED(status);
            if (ended) {
                ASSERT_EQ(WEXITSTATUS(status), 0);
                ++ends;
                const std::string err = TestSupport::TempDir::Read(log);
                if (recent) {
                    EXPECT_NE(err.find("AOT: recent build; skipping all startup compilation"), std::string::npos) << err;
                    EXPECT_EQ(err.find("AOT: recipes:"), std::string::npos) << err;
                } else {
                    // No job is admitted for a shader an earlier start stored.
                    const std::string jobs = "AOT: recipes: " + std::to_string(kPrograms - cached) + " jobs: ";
                    EXPECT_NE(err.find(jobs), std::string::npos) << jobs << "\n" << err;
                    EXPECT_NE(err.find(", 0 failed"), std::string::npos) << err;
                }
            } else {
                ++kills;
            }

            Gpu::ShaderCache cache;
            ASSERT_TRUE(cache.Open(user.path(), true)); // a torn tail is cut back
            EXPECT_EQ(cache.FileLength(), fs::file_size(cache.FilePath()));
            const std::size_t now = CachedOf(cache, recipes);
            EXPECT_GE(now, cached);
            if (ended && !recent) {
                EXPECT_EQ(now, kPrograms);
            }
            partial += !ended && now > cached && now < kPrograms ? 1 : 0;
            cached = now;
            // The index is there whole, or not at all (the next start scans).
            if (fs::exists(index)) {
                const auto programs = Gpu::Aot::ReadWadIndex(index, key, sizes);
                ASSERT_TRUE(programs.has_value());
                EXPECT_EQ(programs->size(), kPrograms);
            }
        }
        EXPECT_EQ(cached, kPrograms);
    }
    RecordProperty("kills", kills);
    RecordProperty("ends", ends);
    RecordProperty("partial", partial);
}

} // namespace
