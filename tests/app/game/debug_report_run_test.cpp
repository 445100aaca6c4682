// The debug report of a whole run: the synthetic game in debug mode leaves one "session" archive
// whose frames file holds a record for every frame the GPU thread rendered, with the flips and
// presents of the run, and the video trace's three tables; without debug mode no archive is
// written.
#include <cstring>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "synthetic_game.h"
#include "zeph_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include "play_mode.h"

namespace {

struct Member {
    std::string name;
    std::string bytes;
};

// The archive's members, read by the outside tools' reader of the diagnostics tests.
std::vector<Member> ReadArchive(const std::filesystem::path& zip, bool& ok) {
    const std::string command = "python3 " ZEPH_SOURCE_DIR "/tests/diagnostics/read_archive.py '" + zip.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[65536];
    for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        out.append(buffer, n);
    }
    ok = pipe != nullptr && ::pclose(pipe) == 0;
    std::vector<Member> members;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) {
            f.push_back(field);
        }
        if (f.size() >= 4 && f[0] == "member") {
            std::string bytes;
            const std::string hex = f.size() > 4 ? f[4] : "";
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            }
            members.push_back({f[1], bytes});
        }
    }
    return members;
}

std::vector<std::filesystem::path> Archives(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("ZEPH-") && name.ends_with(".zip")) {
            out.push_back(e.path());
        }
    }
    return out;
}

template <typename T>
T At(const std::string& bytes, std::size_t offset) {
    T v{};
    std::memcpy(&v, bytes.data() + offset, sizeof(v));
    return v;
}

using GameTest::PlayMode;

TEST_F(PlayMode, ADebugRunLeavesItsSessionArchive) {
    constexpr std::uint32_t kFrames = 40;
    for (const bool debug : {true, false}) {
        SCOPED_TRACE(debug ? "--debug" : "no debug level");
        const auto game = games_.path() / (debug ? "debug" : "plain");
        std::string error;
        ASSERT_TRUE(GameTest::WriteGame(game, kFrames, &error)) << error;
        const pid_t pid = Start(game, {}, debug ? std::vector<std::string>{"--debug"} : std::vector<std::string>{});
        ASSERT_GT(pid, 0);
        ExpectCleanExit(pid, game);
        const std::vector<std::filesystem::path> archives = Archives(game / "_ostrevel_");
        if (!debug) {
            EXPECT_TRUE(archives.empty());
            continue;
        }
        ASSERT_EQ(archives.size(), 1u) << GameTest::GameLog(game);
        EXPECT_TRUE(archives[0].filename().string().starts_with("ZEPH-session-"));
        EXPECT_EQ(std::system(("unzip -tq '" + archives[0].string() + "' >/dev/null").c_str()), 0);
        bool ok = false;
        const std::vector<Member> members = ReadArchive(archives[0], ok);
        ASSERT_TRUE(ok);
        const Member* frames = nullptr;
        std::vector<std::string> names;
        for (const Member& m : members) {
            names.push_back(m.name);
            if (m.name.starts_with("frames-") && m.name.ends_with(".bin")) {
                frames = &m;
            }
        }
        for (const char* table : {"video-trace.csv", "video-audio-trace.csv", "video-audio-flow.csv"}) {
            EXPECT_NE(std::find(names.begin(), names.end(), table), names.end()) << table;
        }
        ASSERT_NE(frames, nullptr) << ::testing::PrintToString(names);
        const std::string& f = frames->bytes;
        ASSERT_GE(f.size(), 56u);
        EXPECT_EQ(f.substr(0, 8), "ZEPHFRM2");
        EXPECT_EQ(At<std::uint32_t>(f, 8), 192u);
        EXPECT_EQ(At<std::uint32_t>(f, 12), 32u);
        EXPECT_EQ(At<std::uint32_t>(f, 16), 24u);
        EXPECT_EQ(At<std::uint32_t>(f, 20), 56u);
        const std::uint64_t n[4] = {At<std::uint64_t>(f, 24), At<std::uint64_t>(f, 32), At<std::uint64_t>(f, 40),
                                    At<std::uint64_t>(f, 48)};
        // The GPU thread may still be behind the game when it exits: every frame it rendered is there.
        EXPECT_GE(n[0], 1u);
        EXPECT_LE(n[0], kFrames);
        EXPECT_NE(GameTest::GameLog(game).find(fmt::format("Frame recorder: {} frames, {} flips, {} presents", n[0],
                                                           n[1], n[2])),
                  std::string::npos);
        EXPECT_GT(n[1], 0u) << "flips";
        EXPECT_GT(n[2], 0u) << "presents";
        EXPECT_EQ(f.size(), 56 + 192 * n[0] + 32 * n[1] + 24 * n[2] + 56 * n[3]);
        for (std::uint64_t k = 0; k < n[0] && f.size() >= 56 + 192 * n[0]; ++k) {
            const std::size_t record = 56 + 192 * k;
            EXPECT_EQ(At<std::uint64_t>(f, record), k + 1) << "every submission, oldest first";
            if (k > 0) {
                EXPECT_GT(At<float>(f, record + 48), 0.0f) << "the game thread's CPU time of frame " << k;
            }
        }
    }
}

} // namespace
