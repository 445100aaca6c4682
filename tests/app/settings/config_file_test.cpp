/*
 * Tests reading, rewriting and atomic replacement of config.cfg on real files in temporary
 * folders. Text goes through LoadConfig into a Settings record, and key and value pairs go through
 * SaveConfig back into text; the round-trip test joins both ways. Reader cases compare the whole
 * record and the exact log, writer cases the exact bytes. The failure tests block a path or kill a
 * forked writer and then look at what is left on disk, so they need POSIX calls.
 */
#include <csignal>
#include <functional>
#include <optional>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/settings/atomic_file.h"
#include "app/settings/settings.h"
#include "host/clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using Zeph::ConfigEntry;
using Zeph::Settings;

TEST(ConfigReader, AppliesValuesAndLogsEveryProblem) {
    struct Case {
        const char* name;
        std::string file;
        std::function<void(Settings&)> expect; // applied to the defaults
        std::vector<std::string> log;
    } cases[] = {
        {"frame rate by name with blanks, by value, and a longer name",
         " fps = 29.97 \nfps=120\nfps=59.940\n", [](Settings& s) { s.fps = 120; },
         {"Duplicate config option: fps", "Duplicate config option: fps",
          "Invalid or unsupported config option: fps=59.940; using default"}},
        {"retired 21:9 name", "resolution=1904x816\n", [](Settings& s) { s.resolution = 17; }, {}},
        {"alias", "resolution=1440p\n", [](Settings& s) { s.resolution = 5; }, {}},
        {"retired 16:10 name", "resolution=1728x1080\n", [](Settings& s) { s.resolution = 12; }, {}},
        {"row names are case-sensitive", "resolution=1920X1080\n", [](Settings&) {},
         {"Invalid or unsupported config option: resolution=1920X1080; using default"}},
        {"sample counts and anisotropy", "msaa=3\nanisotropy=16\n", [](Settings& s) { s.anisotropy = 16; },
         {"Invalid or unsupported config option: msaa=3; using default"}},
        {"decimal forms", "vibration=101\nhdr_peak=+500\nhdr_paper_white=5 %\nhdr_peak=4294967296\nvibration=0\n",
         [](Settings& s) { s.vibration = 0; },
         {"Invalid or unsupported config option: vibration=101; using default",
          "Invalid or unsupported config option: hdr_peak=+500; using default",
          "Invalid or unsupported config option: hdr_paper_white=5 %; using default",
          "Duplicate config option: hdr_peak",
          "Invalid or unsupported config option: hdr_peak=4294967296; using default",
          "Duplicate config option: vibration"}},
        {"range edges", "hdr_paper_white=80\nhdr_peak=10000\n",
         [](Settings& s) { s.hdr_paper_white = 80; s.hdr_peak = 10000; }, {}},
        {"comments after values, with # and ;",
         "# heading\nhdr=true # on\nhdr_auto=false;off\n; skip_intro=true\n",
         [](Settings& s) { s.hdr = true; s.hdr_auto = false; }, {}},
        {"unknown keys, keys in capitals and lines without =, counted with blank and comment lines",
         "\n# c\nfoo=bar\nHDR=true\nnonsense\n", [](Settings&) {},
         {"Invalid or unsupported config option: foo=bar; using default",
          "Invalid or unsupported config option: HDR=true; using default", "Invalid config line 5"}},
        {"flags take only lower-case words", "vrr=True\nvrr=1\nbloom=false\n", [](Settings& s) { s.bloom = false; },
         {"Invalid or unsupported config option: vrr=True; using default", "Duplicate config option: vrr",
          "Invalid or unsupported config option: vrr=1; using default"}},
        {"enumerations by name, CRLF endings and a byte-order mark",
         "\xEF\xBB\xBF" "display_mode=fullscreen\r\nvsync=mailbox\r\nanti_aliasing=smaa_faaa\r\n"
         "shader_recompilation=sync\r\nshader_mechanism=jit\r\ncontroller_prompts=xbox\r\n",
         [](Settings& s) {
             // The numbers are positions in the name tables that AllPairs indexes below:
             // fullscreen is entry 2 of kDisplayModeNames, mailbox entry 1 of kVsyncNames.
             // Reordering a table changes what these numbers mean.
             s.display_mode = 2; s.vsync = 1; s.anti_aliasing = 4;
             s.shader_recompilation = 0; s.shader_mechanism = 0; s.controller_prompts = 2;
         },
         {}},
        {"scaling filter and its old names", "scaling_filter=fsr1\nscaling_filter=nearest\n", [](Settings&) {},
         {"Duplicate config option: scaling_filter"}},
        {"retired key alone is inverted", "remove_motion_blur=true\nremove_dof_kelvar=false\n",
         [](Settings& s) { s.motion_blur = false; }, {}},
        {"retired key after its successor is ignored", "motion_blur=true\nremove_motion_blur=true\n",
         [](Settings&) {}, {}},
        {"successor after a retired key wins", "remove_dof_kelvar=true\ndepth_of_field=true\n", [](Settings&) {}, {}},
        {"keys without effect", "sharpening=0.5\nrcas_attenuation=x\nlanguage=7\nvrr_pacing=true\nvrr_pacing=maybe\n",
         [](Settings&) {},
         {"Duplicate config option: vrr_pacing",
          "Invalid or unsupported config option: vrr_pacing=maybe; using default"}},
        {"cheats and extras", "cheat_auto_qte=true\ncheat_unlock_chaos=true\nmute_in_background=true\n",
         [](Settings& s) { s.cheat_auto_qte = true; s.cheat_unlock_chaos = true; s.mute_in_background = true; }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir;
        const auto path = dir.Write("config.cfg", c.file);
        TestSupport::LogCapture log{Common::Log::Level::Error};
        Settings read;
        // A file without an fps line, such as the alias case, would keep the 7 and fail the
        // comparison if LoadConfig changed only the keys it finds.
        read.fps = 7; // the reader starts from the defaults
        Zeph::LoadConfig(read, path);
        Settings expected;
        c.expect(expected);
        EXPECT_EQ(read, expected);
        EXPECT_EQ(log.TakeLines(), c.log);
    }
}

TEST(ConfigReader, MissingFileGivesDefaultsSilently) {
    TestSupport::TempDir dir;
    TestSupport::LogCapture log{Common::Log::Level::Error};
    Settings read;
    read.hdr = true;
    Zeph::LoadConfig(read, dir.path() / "config.cfg");
    EXPECT_EQ(read, Settings{});
    EXPECT_TRUE(log.TakeLines().empty());
    // A missing folder on the way is "not found" too.
    Zeph::LoadConfig(read, dir.path() / "nowhere" / "config.cfg");
    EXPECT_EQ(read, Settings{});
}

// A config.cfg that exists but cannot be read as a file, and one whose existence cannot be told.
TEST(ConfigFile, UnreadableAndUncheckableFiles) {
    TestSupport::TempDir dir;
    const auto folder = dir.path() / "folder" / "config.cfg";
    std::filesystem::create_directories(folder);
    {
        TestSupport::LogCapture log{Common::Log::Level::Error};
        Settings read;
        read.hdr = true;
        Zeph::LoadConfig(read, folder);
        EXPECT_EQ(read, Settings{});
        EXPECT_EQ(log.TakeLines(), std::vector<std::string>{"Error reading config.cfg; unspecified options use defaults"});
    }
    const std::vector<ConfigEntry> pairs{{"vsync", "off"}};
    try {
        // Saving reads the old text first to keep its foreign lines. When that fails it throws and
        // leaves the path alone, whereas loading the same path only logs and carries on with
        // defaults.
        Zeph::SaveConfig(folder, pairs);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // A filesystem_error is a runtime_error too, so this handler would also catch a failed
        // existence check; the text tells the two apart.
        EXPECT_STREQ(e.what(), "Cannot read config.cfg");
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    // A link to itself: the existence check fails with a loop, which is not "not found".
    const auto loop = dir.path() / "config.cfg";
    std::filesystem::create_symlink(loop, loop);
    Settings read;
    // Unlike a missing or unreadable file, a failed check is not turned into defaults; the
    // exception reaches the caller.
    EXPECT_THROW(Zeph::LoadConfig(read, loop), std::filesystem::filesystem_error);
    EXPECT_THROW(Zeph::SaveConfig(loop, pairs), std::filesystem::filesystem_error);
}

// Turns a record into the pairs of a full save: 20 written out here, then those from
// ExtraConfigEntries. Fields stored as table positions index the name tables without a check, so
// each must be in range. The order counts, because SaveConfig appends pairs that have no line in
// the file in the order given.
std::vector<ConfigEntry> AllPairs(const Settings& s) {
    std::vector<ConfigEntry> pairs = {
        {"resolution", std::string(Zeph::kResolutions[s.resolution].name)},
        {"fps", std::string(Zeph::FrameRateName(s.fps))},
        {"display_mode", std::string(Zeph::kDisplayModeNames[s.display_mode])},
        {"vrr", s.vrr ? "true" : "false"},
        {"vsync", std::string(Zeph::kVsyncNames[s.vsync])},
        {"nvidia_reflex", s.nvidia_reflex ? "true" : "false"},
        {"hdr", s.hdr ? "true" : "false"},
        {"hdr_auto", s.hdr_auto ? "true" : "false"},
        {"hdr_paper_white", fmt::format("{}", s.hdr_paper_white)},
        {"hdr_peak", fmt::format("{}", s.hdr_peak)},
        {"msaa", fmt::format("{}", s.msaa)},
        {"anisotropy", fmt::format("{}", s.anisotropy)},
        {"anti_aliasing", std::string(Zeph::kAntiAliasingNames[s.anti_aliasing])},
        {"scaling_filter", std::string(Zeph::kScalingFilterNames[s.scaling_filter])},
        {"skip_intro", s.skip_intro ? "true" : "false"},
        {"skip_videos", s.skip_videos ? "true" : "false"},
        {"cinematics_4k", s.cinematics_4k ? "true" : "false"},
        {"shader_recompilation", std::string(Zeph::kShaderRecompilationNames[s.shader_recompilation])},
        {"shader_mechanism", std::string(Zeph::kShaderMechanismNames[s.shader_mechanism])},
        {"lazy_aot", s.lazy_aot ? "true" : "false"},
    };
    for (const ConfigEntry& e : Zeph::ExtraConfigEntries(s)) {
        pairs.push_back(e);
    }
    return pairs;
}

std::string PairsText(const std::vector<ConfigEntry>& pairs) {
    std::string text;
    for (const auto& p : pairs) {
        text += p.key + "=" + p.value + "\n";
    }
    return text;
}

// A line whose key is in the pairs is rewritten in place as key=value and keeps its own ending,
// but loses its blanks and comment: " resolution = 1280x720 ; small" with CRLF becomes
// "resolution=2560x1440" with CRLF. A repeated key has each of its lines rewritten, so no old
// value can win on the next load. Pairs without a line go to the end with a plain line feed, even
// in a CRLF file. A last line without an ending gets one first, or the appended text would run
// into it.
TEST(ConfigWriter, KeepsForeignLinesAndEndings) {
    const std::vector<ConfigEntry> three = {{"resolution", "2560x1440"}, {"fps", "59.94"}, {"vsync", "off"}};
    struct Case {
        const char* name;
        std::optional<std::string> old_file;
        // Retired keys leave the file whatever is passed here: remove_dof_kelvar=false is dropped
        // though no depth_of_field pair is given. A caller must pass the successors to keep those
        // settings in the file.
        std::vector<ConfigEntry> pairs;
        std::string expected;
    } cases[] = {
        {"CRLF lines, a byte-order mark, a replaced line's comment, a last line without an ending",
         "\xEF\xBB\xBF" "# mine\r\n resolution = 1280x720 ; small\r\nforeign=1\r\n\r\nfps=29.97", three,
         "\xEF\xBB\xBF" "# mine\r\nresolution=2560x1440\r\nforeign=1\r\n\r\nfps=59.94\nvsync=off\n"},
        {"a foreign last line without an ending", "foreign=1", {{"vsync", "off"}}, "foreign=1\nvsync=off\n"},
        {"every line of a repeated key, lines whose = is inside a comment stay",
         "vsync=fifo\n# vsync=mailbox\nx;vsync=fifo\nvsync=mailbox\n", {{"vsync", "off"}},
         "vsync=off\n# vsync=mailbox\nx;vsync=fifo\nvsync=off\n"},
        {"retired keys are dropped, their successors appended",
         "remove_motion_blur=true\r\nbloom=false\r\nremove_dof_kelvar=false\r\n",
         {{"motion_blur", "false"}, {"bloom", "true"}}, "bloom=true\r\nmotion_blur=false\n"},
        {"only comments: all kept, the 35 pairs after them", "# a\n; b\n", AllPairs(Settings{}),
         "# a\n; b\n" + PairsText(AllPairs(Settings{}))},
        {"no file", std::nullopt, three, "resolution=2560x1440\nfps=59.94\nvsync=off\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir;
        const auto path = dir.path() / "config.cfg";
        if (c.old_file) {
            dir.Write("config.cfg", *c.old_file);
        }
        Zeph::SaveConfig(path, c.pairs);
        EXPECT_EQ(TestSupport::TempDir::Read(path), c.expected);
        // Nothing but the target is left in the folder.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
}

// Loading turns remove_motion_blur=true into motion_blur false, the extra entries write that under
// the new key, and the second load must give the same record. If the old key were dropped without
// its successor, motion blur would come back on.
TEST(ConfigWriter, RetiredSettingSurvivesARoundTrip) {
    TestSupport::TempDir dir;
    const auto path = dir.Write("config.cfg", "remove_motion_blur=true\n");
    Settings s;
    Zeph::LoadConfig(s, path);
    EXPECT_FALSE(s.motion_blur);
    const auto extras = Zeph::ExtraConfigEntries(s);
    Zeph::SaveConfig(path, extras);
    const std::string text = TestSupport::TempDir::Read(path);
    // Needed besides the next check, because the text remove_motion_blur=false also contains
    // motion_blur=false.
    EXPECT_EQ(text.find("remove_motion_blur"), std::string::npos);
    EXPECT_NE(text.find("motion_blur=false\n"), std::string::npos);
    Settings again;
    Zeph::LoadConfig(again, path);
    EXPECT_EQ(again, s);
}

TEST(ConfigWriter, WritesThroughTheProcessTemporaryFile) {
    TestSupport::TempDir dir;
    const auto path = dir.Write("config.cfg", "vsync=fifo\n");
    // Block the temporary name this process uses: the write must fail and leave the target alone.
    const auto temp = dir.path() / fmt::format("config.cfg.{}.tmp", ::getpid());
    std::filesystem::create_directories(temp / "x");
    try {
        Zeph::SaveConfig(path, std::vector<ConfigEntry>{{"vsync", "off"}});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot save config.cfg");
    }
    EXPECT_EQ(TestSupport::TempDir::Read(path), "vsync=fifo\n");
    std::filesystem::remove_all(temp);
    Zeph::SaveConfig(path, std::vector<ConfigEntry>{{"vsync", "off"}});
    EXPECT_EQ(TestSupport::TempDir::Read(path), "vsync=off\n");
    EXPECT_FALSE(std::filesystem::exists(temp));
}

// The new text goes to a temporary file first, and only the step that puts it in place of target
// fails, hence stage Replace. The temporary file has to be gone by the time the exception arrives.
TEST(AtomicFile, FailedReplaceKeepsTargetAndRemovesTemporary) {
    TestSupport::TempDir dir;
    const auto target = dir.path() / "target";
    dir.Write("target/inside", "x"); // a folder that holds a file cannot be replaced by a file
    try {
        Zeph::WriteFileAtomically(target, std::string_view("new"));
        FAIL() << "no exception";
    } catch (const Zeph::AtomicWriteError& e) {
        EXPECT_EQ(e.stage(), Zeph::AtomicWriteError::Stage::Replace);
        EXPECT_NE(e.error_number(), 0);
        // Searching backwards from position 0 can match only at the start, so this checks how the
        // message begins and leaves the error number free.
        EXPECT_EQ(std::string(e.what()).rfind("Replace " + target.string() + " failed (errno ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "target.tmp"));

    // Into a folder that does not exist: nothing is made.
    EXPECT_THROW(Zeph::WriteFileAtomically(dir.path() / "missing" / "f", std::string_view("x")),
                 Zeph::AtomicWriteError);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// A settings write killed at any point leaves the old or the new file, never a torn one.
TEST(ConfigWriter, KilledWriterLeavesOldOrNewFile) {
    TestSupport::TempDir dir;
    const auto path = dir.path() / "config.cfg";
    // Enough foreign text that a kill often lands inside a write.
    std::string foreign;
    for (int i = 0; i < 4000; ++i) {
        foreign += fmt::format("# foreign line {} kept as it is\r\n", i);
    }
    const std::vector<ConfigEntry> a = {{"resolution", "1920x1080"}};
    const std::vector<ConfigEntry> b = {{"resolution", "2560x1440"}};
    dir.Write("config.cfg", foreign + "resolution=1920x1080\r\n");
    const std::string text_a = TestSupport::TempDir::Read(path);
    const std::string text_b = foreign + "resolution=2560x1440\r\n";

    std::mt19937 random(12345);
    // Each round forks a writer that saves without end, waits for its first save, kills it after a
    // delay of up to 3 milliseconds and reads the file. The file carries over, so a round may
    // start from either text.
    for (int round = 0; round < 40; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must never return into the test runner. Its loop has no end, and an exception
        // leads to _exit, which skips the destructors and exit handlers copied from the parent.
        if (child == 0) {
            ::close(ready[0]);
            try {
                for (unsigned n = 0;; ++n) {
                    // Alternating makes each save after the first change the file; with one value
                    // only, a mix of old and new text could not be seen.
                    Zeph::SaveConfig(path, n % 2 ? a : b);
                    // Only the first save reports, so the parent's delay starts once the loop is
                    // known to work.
                    if (n == 0) {
                        const char byte = 1;
                        (void)!::write(ready[1], &byte, 1);
                    }
                }
            } catch (...) {
                ::_exit(3);
            }
        }
        ::close(ready[1]);
        // The parent has closed its write end, so a child that dies early makes the read return 0
        // instead of blocking forever.
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer never finished its first save";
        ::close(ready[0]);
        // Kill at a random point of the writer's loop.
        const s64 until = Host::SteadyNanos() + std::uniform_int_distribution<s64>(0, 3'000'000)(random);
        while (Host::SteadyNanos() < until) {
            Host::CpuRelax();
        }
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting for the child before reading the file makes sure that it no longer writes. An
        // exit through the catch block would give the raw status 768 on Linux, which is exit code
        // 3 times 256.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << status;

        const std::string now = TestSupport::TempDir::Read(path);
        // Both texts have the same length, as 1920x1080 and 2560x1440 have nine characters each,
        // so the contents must be compared; the size only helps the message.
        ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": torn file of " << now.size() << " bytes";
        // A killed writer leaves at most its own temporary file, which the reader never looks at.
        std::filesystem::remove(dir.path() / fmt::format("config.cfg.{}.tmp", child));
    }
}

} // namespace
