// The launch session file: its bytes, the decisions the start of a run takes from earlier files,
// the operations' writes, and a writer killed in the middle of a write.
#include <cstring>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/shell/launch_session.h"
#include "support/killed_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using Zeph::LaunchSessionRecord;
namespace LaunchSession = Zeph::LaunchSession;

std::string Bytes(u32 magic, u32 version, u32 state, u32 flags, s64 time, std::optional<u64> marker) {
    std::string out(marker ? 32 : 24, '\0');
    std::memcpy(out.data(), &magic, 4);
    std::memcpy(out.data() + 4, &version, 4);
    std::memcpy(out.data() + 8, &state, 4);
    std::memcpy(out.data() + 12, &flags, 4);
    std::memcpy(out.data() + 16, &time, 8);
    if (marker) {
        std::memcpy(out.data() + 24, &*marker, 8);
    }
    return out;
}

constexpr u32 kMagic = LaunchSessionRecord::kMagic;

s64 FixedClock() { return 1'700'000'000; }

class LaunchSessionFile : public testing::Test {
protected:
    void SetUp() override {
        LaunchSession::Reset();
        LaunchSession::SetClock(&FixedClock);
    }
    void TearDown() override {
        LaunchSession::Reset();
        LaunchSession::SetClock(nullptr);
    }
    std::filesystem::path File() const { return dir.path() / "launch.session"; }
    std::string OnDisk() const { return TestSupport::TempDir::Read(File()); }
    TestSupport::TempDir dir;
};

TEST_F(LaunchSessionFile, FirstStartWritesTheRunningRecordByteForByte) {
    EXPECT_FALSE(LaunchSession::OpenForRun(dir.path()));
    const std::string expected("ZPLS\x02\0\0\0\x01\0\0\0\0\0\0\0"
                               "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                               32);
    EXPECT_EQ(OnDisk(), expected);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "launch.session.tmp"));
}

TEST_F(LaunchSessionFile, EarlierFilesDecideWhetherTheLastRunCrashed) {
    struct Case {
        const char* name;
        std::optional<std::string> file; // none: no launch.session
        bool legacy_flag;
        bool crashed;
        LaunchSessionRecord taken; // the record after the check (state 1 unless it crashed)
    } cases[] = {
        {"none", std::nullopt, false, false, {kMagic, 2, 1, 0, 0, 0}},
        {"none with launch.flag", std::nullopt, true, true, {kMagic, 2, 0, 0, 0, 0}},
        {"v1 running", Bytes(kMagic, 1, 1, 0, 0, std::nullopt), false, true, {kMagic, 2, 1, 0, 0, 0}},
        {"v1 in game, carried over", Bytes(kMagic, 1, 2, 0x11, 77, std::nullopt), false, false,
         {kMagic, 2, 1, 0x11, 77, 0}},
        {"v2 closed", Bytes(kMagic, 2, 0, 1, 99, 5), false, false, {kMagic, 2, 1, 1, 99, 5}},
        {"v2 closed beats launch.flag", Bytes(kMagic, 2, 0, 0, 0, 0), true, false, {kMagic, 2, 1, 0, 0, 0}},
        {"v2 running", Bytes(kMagic, 2, 1, 0, 5, 5), false, true, {kMagic, 2, 1, 0, 5, 5}},
        {"v2 in game", Bytes(kMagic, 2, 2, 0, 0, 0), false, false, {kMagic, 2, 1, 0, 0, 0}},
        {"v1 of 32 bytes", Bytes(kMagic, 1, 1, 0, 0, 0), false, false, {kMagic, 2, 1, 0, 0, 0}},
        {"v2 of 24 bytes", Bytes(kMagic, 2, 1, 0, 0, std::nullopt), false, false, {kMagic, 2, 1, 0, 0, 0}},
        {"v2 with a byte more", Bytes(kMagic, 2, 1, 0, 0, 0) + "x", false, false, {kMagic, 2, 1, 0, 0, 0}},
        {"v3", Bytes(kMagic, 3, 1, 0, 0, 0), false, false, {kMagic, 2, 1, 0, 0, 0}},
        {"state 3", Bytes(kMagic, 2, 3, 0, 0, 0), false, false, {kMagic, 2, 1, 0, 0, 0}},
        {"negative time", Bytes(kMagic, 2, 1, 0, -1, 0), false, false, {kMagic, 2, 1, 0, 0, 0}},
        {"foreign magic", Bytes(0x534C5058, 2, 1, 0, 0, 0), false, false, {kMagic, 2, 1, 0, 0, 0}},
        {"invalid with launch.flag", Bytes(kMagic, 3, 0, 0, 0, 0), true, true, {kMagic, 2, 0, 0, 0, 0}},
        {"cut short", std::string("ZPLS\x02\0\0", 7), false, false, {kMagic, 2, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir user;
        const auto file = user.path() / "launch.session";
        if (c.file) {
            user.Write("launch.session", *c.file);
        }
        if (c.legacy_flag) {
            user.Write("launch.flag", "");
        }
        LaunchSession::Reset();
        EXPECT_EQ(LaunchSession::OpenForRun(user.path()), c.crashed);
        EXPECT_EQ(LaunchSession::Snapshot(), c.taken);
        if (c.crashed) {
            // Nothing is written before the dialog.
            EXPECT_EQ(std::filesystem::exists(file), c.file.has_value());
            if (c.file) {
                EXPECT_EQ(TestSupport::TempDir::Read(file), *c.file);
            }
            EXPECT_EQ(std::filesystem::exists(user.path() / "launch.flag"), c.legacy_flag);
        } else {
            const auto bytes = EncodeLaunchSession(c.taken);
            EXPECT_EQ(TestSupport::TempDir::Read(file), std::string(bytes.begin(), bytes.end()));
            EXPECT_FALSE(std::filesystem::exists(user.path() / "launch.flag"));
        }
    }
}

TEST_F(LaunchSessionFile, OperationsWriteWhatTheyChange) {
    ASSERT_FALSE(LaunchSession::OpenForRun(dir.path()));
    const auto disk = [&] {
        const std::string bytes = OnDisk();
        const auto parsed = Zeph::ParseLaunchSession({reinterpret_cast<const u8*>(bytes.data()), bytes.size()});
        EXPECT_TRUE(parsed.has_value());
        return parsed.value_or(LaunchSessionRecord{});
    };
    EXPECT_TRUE(LaunchSession::RequestPrebuild());
    EXPECT_EQ(disk().flags, 1u);
    LaunchSession::BeginPrebuild();
    EXPECT_EQ(disk(), (LaunchSessionRecord{kMagic, 2, 1, 1, FixedClock(), 5}));
    EXPECT_TRUE(LaunchSession::TakePrebuildRequest());
    EXPECT_EQ(disk(), (LaunchSessionRecord{kMagic, 2, 1, 0, 0, 5}));
    EXPECT_FALSE(LaunchSession::TakePrebuildRequest());
    LaunchSession::MarkInGame();
    EXPECT_EQ(disk().state, 2u);
    // A running pre-build stamps the close.
    LaunchSession::MarkClosed();
    EXPECT_EQ(disk(), (LaunchSessionRecord{kMagic, 2, 0, 0, FixedClock(), 5}));
    // After the close the end of the pre-build clears its mark but writes nothing.
    LaunchSession::ClearPrebuildTime();
    std::filesystem::remove(File());
    LaunchSession::EndPrebuild();
    EXPECT_FALSE(std::filesystem::exists(File()));
    // Closed is not running: the menu mark changes nothing.
    LaunchSession::MarkInGame();
    EXPECT_EQ(LaunchSession::Snapshot().state, 0u);
}

TEST_F(LaunchSessionFile, FailedWritesAreReportedAndARefusedRequestIsUndone) {
    TestSupport::LogCapture log;
    ASSERT_FALSE(LaunchSession::OpenForRun(dir.path()));
    const std::string before = OnDisk();
    // A folder where the temporary file goes: the write fails before the file is touched.
    std::filesystem::create_directory(dir.path() / "launch.session.tmp");
    EXPECT_FALSE(LaunchSession::RequestPrebuild());
    EXPECT_EQ(LaunchSession::Snapshot().flags, 0u);
    EXPECT_EQ(OnDisk(), before);
    EXPECT_TRUE(log.Contains("Cannot write launch session"));
    std::filesystem::remove(dir.path() / "launch.session.tmp");

    // A folder in place of the session: the replace fails; the record keeps its new values.
    TestSupport::TempDir other;
    std::filesystem::create_directories(other.path() / "launch.session" / "inside");
    LaunchSession::Reset();
    EXPECT_FALSE(LaunchSession::OpenForRun(other.path()));
    EXPECT_TRUE(log.Contains("Cannot replace launch session"));
    EXPECT_EQ(LaunchSession::Snapshot().state, LaunchSessionRecord::kRunning);
    EXPECT_FALSE(std::filesystem::exists(other.path() / "launch.session.tmp"));

    // Without a path (inspect and validate modes) nothing is ever written.
    LaunchSession::Reset();
    EXPECT_FALSE(LaunchSession::Write());
    LaunchSession::MarkClosed();
    LaunchSession::MarkInGame();
    EXPECT_EQ(LaunchSession::Snapshot(), LaunchSessionRecord{});
}

// Each write stamps the next number as the pre-build time; the child acknowledges every
// completed write.
s64 g_stamp = 0;
s64 StampClock() { return g_stamp; }

[[noreturn]] void StampingWriter(const std::filesystem::path& folder, int ack_fd) {
    LaunchSession::Reset();
    LaunchSession::SetClock(&StampClock);
    if (LaunchSession::OpenForRun(folder)) {
        _exit(2);
    }
    LaunchSession::BeginPrebuild();
    for (u64 id = 0;; ++id) {
        g_stamp = static_cast<s64>(id + 1);
        // A running pre-build stamps every close.
        LaunchSession::MarkClosed();
        if (LaunchSession::Snapshot().time != g_stamp || ::write(ack_fd, &id, sizeof(id)) != sizeof(id)) {
            _exit(3);
        }
    }
}

TEST_F(LaunchSessionFile, KilledWriterLeavesAWholeOldOrNewFile) {
    std::mt19937 rng(57);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(File());
        const auto outcome = TestSupport::RunAndKillWriter([&](int fd) { StampingWriter(dir.path(), fd); }, File(),
                                                           static_cast<u32>(rng() % 20) + 1, false,
                                                           std::chrono::microseconds(rng() % 3000));
        ASSERT_TRUE(outcome.killed);
        const std::string bytes = OnDisk();
        const auto parsed = Zeph::ParseLaunchSession({reinterpret_cast<const u8*>(bytes.data()), bytes.size()});
        ASSERT_TRUE(parsed.has_value()) << bytes.size() << " bytes";
        // The last acknowledged write, or the one in flight when the kill came (the file is
        // replaced by a rename, never grown, so the kill comes after a random delay).
        const s64 acked = outcome.acked ? static_cast<s64>(outcome.last) + 1 : 0;
        EXPECT_TRUE(parsed->time == acked || parsed->time == acked + 1) << parsed->time << " after " << acked;
        EXPECT_EQ(parsed->marker, LaunchSessionRecord::kPrebuildMarker);
        // The next start reads it whole: a closed run, so no crash is reported.
        LaunchSession::Reset();
        EXPECT_FALSE(LaunchSession::OpenForRun(dir.path()));
    }
}

} // namespace
