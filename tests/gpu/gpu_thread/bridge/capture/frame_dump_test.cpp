// The frame dump's decisions and entries over a fake renderer and recorded archive calls; image
// threads run at once on the calling thread.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "../fake_renderer.h"
#include "gpu/gpu_thread/bridge/frame_dump.h"

namespace BridgeTest {
namespace {

namespace FrameDump = Zeph::FrameDump;
using Category = Zeph::DebugReport::Category;

// Holds both sides of a test. The test sets env, level, luminance and holdImages as inputs, and
// the seams fill the rest as the dumper calls them.
struct Recorded {
    std::map<std::string, std::string> env;
    std::map<std::string, std::vector<u8>> entries;
    std::map<std::string, Category> categories;
    std::vector<Category> flushes;
    std::vector<std::string> lines;
    int shows = 0;
    int finishes = 0;
    u32 level = 2;
    std::optional<u32> luminance;
    // When true, image jobs wait in held until the test runs them, which shows what happens
    // between a Write and the end of its images.
    bool holdImages = false;
    std::vector<std::function<void()>> held;
};

// The lambdas capture r by reference, so the Recorded must outlive each Dumper built from these
// seams. Changes a test makes to r later are seen at the next call.
FrameDump::Seams SeamsOf(Recorded& r) {
    FrameDump::Seams s;
    s.debugLevel = [&r] { return r.level; };
    // The pointer points into the map's own string, so it holds only until that variable is set
    // again or erased. An absent name gives null, as the C function does.
    s.getenv = [&r](const char* name) -> const char* {
        auto it = r.env.find(name);
        return it != r.env.end() ? it->second.c_str() : nullptr;
    };
    // The clock stands still at 09:05:07, so each request folder starts from trace/090507 and
    // later frames must find a free name by suffix.
    s.localTime = [] {
        std::tm t{};
        t.tm_hour = 9;
        t.tm_min = 5;
        t.tm_sec = 7;
        return t;
    };
    s.readGuest = [&r](u64) { return r.luminance; };
    s.toastShow = [&r] { ++r.shows; };
    s.toastFinish = [&r] { ++r.finishes; };
    s.startThread = [&r](std::function<void()> body) {
        if (r.holdImages) {
            r.held.push_back(std::move(body));
        } else {
            body();
        }
    };
    s.logLine = [&r](const std::string& line) { r.lines.push_back(line); };
    // A second entry of the same name replaces the first, so entries alone cannot show a duplicate
    // write.
    s.addEntry = [&r](const std::string& name, std::vector<u8> bytes, Category c) {
        r.entries[name] = std::move(bytes);
        r.categories[name] = c;
    };
    s.archivePath = [](Category c) { return std::string(c == Category::Trace ? "T.zip" : "F.zip"); };
    // Names count as used only while they are in entries; clearing that map makes a folder name
    // free again.
    s.isNameUsed = [&r](const std::string& name) { return r.entries.count(name) != 0; };
    s.flush = [&r](Category c) { r.flushes.push_back(c); };
    return s;
}

std::string Text(const std::vector<u8>& bytes) { return {bytes.begin(), bytes.end()}; }

class FrameDumps : public ::testing::Test {
protected:
    // One submission: decide, "walk" (lines from `lines`), write. True when it was dumped.
    bool Frame(bool request, std::vector<std::string> lines = {"a", "b"}) {
        dumper.OnFrame(renderer.debug, request);
        // Read before Write, which leaves dump false and drawLines empty even after a dumped
        // frame.
        const bool dumped = renderer.debug.dump;
        limits.push_back(renderer.debug.drawLimit);
        if (dumped) {
            renderer.debug.drawLines = std::move(lines);
        }
        dumper.Write(renderer, renderer.debug);
        return dumped;
    }

    // Must stay declared above dumper: members are built in declaration order, and dumper's
    // initializer takes references into rec.
    Recorded rec;
    FakeRenderer renderer;
    std::vector<u64> limits;
    FrameDump::Dumper dumper{SeamsOf(rec)};
};

// With an interval of 1, frame 1 is a trace frame, frames 2 to 4 belong to the request made at
// frame 2, and frame 5 is a trace frame again.
TEST_F(FrameDumps, TraceEveryFrameButARequestsThreeWhichLandInThreeFolders) {
    rec.env["ZEPH_TEMP_TRACE_EVERY"] = "1";
    renderer.spirv = {};
    EXPECT_TRUE(Frame(false));
    EXPECT_TRUE(Frame(true));
    EXPECT_TRUE(Frame(false));
    EXPECT_TRUE(Frame(false));
    EXPECT_TRUE(Frame(false));

    EXPECT_EQ(rec.categories.at("trace/draws-1.txt"), Category::Trace);
    EXPECT_EQ(Text(rec.entries.at("trace/draws-1.txt")), "draw 0 a\ndraw 1 b\n");
    // All three frames fall in the same second, so the second and third find draws.txt taken and
    // get -2 and -3.
    for (const char* folder : {"trace/090507", "trace/090507-2", "trace/090507-3"}) {
        EXPECT_EQ(rec.categories.at(std::string(folder) + "/draws.txt"), Category::F9) << folder;
    }
    // The request's frames are no trace frames; the counter goes on under them.
    EXPECT_EQ(rec.entries.count("trace/draws-2.txt") + rec.entries.count("trace/draws-4.txt"), 0u);
    EXPECT_EQ(rec.entries.count("trace/draws-5.txt"), 1u);
    // luminance is unset here, and the line then shows deadbeef in place of a value.
    EXPECT_EQ(rec.lines[0], "Frame dump: 2 draws to T.zip (trace/draws-1.txt); guest luminance deadbeef");
    EXPECT_EQ(rec.lines[1], "Frame dump: 2 draws to F.zip (trace/090507); guest luminance deadbeef");
    // One count for the request, one per frame's images, each ended; "F9" flushed once at the end.
    EXPECT_EQ(rec.shows, 4);
    EXPECT_EQ(rec.finishes, 4);
    // The two trace dumps cause no flush of their own; that takes 64 of them, as a later test
    // shows.
    EXPECT_EQ(rec.flushes, std::vector<Category>{Category::F9});
    EXPECT_FALSE(renderer.debug.dump);
    EXPECT_TRUE(renderer.debug.drawLines.empty());
}

// Frames 1 and 2 use two of the first request's three. The request at frame 3 sets the count back
// to three, so frames 3, 4 and 5 are dumped and frame 6 is not: five dumps in all.
TEST_F(FrameDumps, ASecondRequestWhileArmedRestartsAtThreeWithoutASecondToastCount) {
    rec.holdImages = true;
    EXPECT_TRUE(Frame(true));
    EXPECT_TRUE(Frame(false));
    EXPECT_TRUE(Frame(true));
    EXPECT_TRUE(Frame(false));
    EXPECT_TRUE(Frame(false));
    EXPECT_FALSE(Frame(false));
    // 1 for the request + 5 frames' image jobs; only the last frame ends the request's count.
    EXPECT_EQ(rec.shows, 6);
    EXPECT_EQ(rec.finishes, 1);
    EXPECT_EQ(dumper.JobsInProgress(), 5);
    // The flush waits for the last image job: the first four leave flushes empty and the fifth
    // brings it. Each job ends its own toast count, so finishes goes from 1 to 6.
    for (auto& job : rec.held) {
        EXPECT_TRUE(rec.flushes.empty());
        job();
    }
    EXPECT_EQ(rec.finishes, 6);
    EXPECT_EQ(rec.flushes, std::vector<Category>{Category::F9});
}

// "-1" wraps to the value that undumped frames carry, "5" is taken as it is, and text without
// digits gives 0.
TEST_F(FrameDumps, DumpStopLimitsOnlyDumpedFrames) {
    struct Case {
        const char* text;
        u64 limit;
    } cases[] = {{"-1", ~0ull}, {"5", 5}, {"x", 0}};
    for (const Case& c : cases) {
        // Each case has its own record and dumper, so frames still owed to one case's request do
        // not reach the next.
        Recorded r;
        r.env["ZEPH_DUMP_STOP"] = c.text;
        FakeRenderer fake;
        FrameDump::Dumper d{SeamsOf(r)};
        d.OnFrame(fake.debug, true);
        EXPECT_EQ(fake.debug.drawLimit, c.limit) << c.text;
        d.Write(fake, fake.debug);
        EXPECT_EQ(fake.debug.drawLimit, ~0ull);
        // The first two calls use up the request's remaining frames and the third finds none left.
        // The count goes down in OnFrame, since no Write runs between them.
        d.OnFrame(fake.debug, false);
        d.OnFrame(fake.debug, false);
        d.OnFrame(fake.debug, false);
        EXPECT_FALSE(fake.debug.dump);
        EXPECT_EQ(fake.debug.drawLimit, ~0ull) << "undumped frames run every draw";
    }
}

TEST_F(FrameDumps, TheSixtyFourthTraceDumpFlushesTraceInThatWrite) {
    rec.env["ZEPH_TEMP_TRACE_EVERY"] = "2";
    // With an interval of 2 only even frames are dumped, so 127 frames make 63 dumps (2 to 126),
    // one short of the flush. Frame 128 makes the 64th.
    for (int i = 0; i < 127; ++i) {
        Frame(false);
    }
    EXPECT_TRUE(rec.flushes.empty());
    EXPECT_TRUE(Frame(false));
    EXPECT_EQ(rec.flushes, std::vector<Category>{Category::Trace});
    // The entry is numbered by frame and not by dump, so the 64th dump is draws-128.
    EXPECT_EQ(rec.entries.count("trace/draws-128.txt"), 1u);
    EXPECT_EQ(rec.entries.count("trace/draws-127.txt"), 0u);
}

TEST_F(FrameDumps, ARequestedFrameWithoutDrawsStillAddsItsEntry) {
    rec.luminance = 0x3F800000;
    Frame(true, {});
    // at() throws when the entry is absent, so this tells an empty entry from a missing one.
    EXPECT_EQ(Text(rec.entries.at("trace/090507/draws.txt")), "");
    EXPECT_EQ(rec.lines.at(0), "Frame dump: 0 draws to F.zip (trace/090507); guest luminance 3f800000");
}

TEST_F(FrameDumps, ImagesShadersAndTexturesOfARequestedFrame) {
    renderer.spirv = {{"v-100-2", {3, 2, 0x23, 7}}};
    renderer.debug.collectSpirv = true;
    // 2 x 1: red then transparent blue.
    renderer.targets = {{0x1000, 2, 1, 37, false, {255, 0, 0, 255, 0, 0, 255, 0}},
                        {0x2000, 4, 4, 126, true, {}}};
    // The first texture has pixels and gets a PNG and a range line; the second has none and is
    // only listed as not read.
    renderer.textures = {{0xAB, 2, 1, 37, false, {10, 20, 30, 40, 50, 5, 60, 70}}, {0xCD, 8, 8, 98, false, {}}};
    // Unset, the variable leaves the choice to the debug level: textures at 2, none at 1. When set
    // it overrides the level both ways.
    struct Case {
        u32 level;
        const char* tex; // nullptr: unset
        bool textures;
    } cases[] = {{2, nullptr, true}, {2, "0", false}, {1, nullptr, false}, {1, "1", true}};
    for (const Case& c : cases) {
        // Also frees the folder names, so each case starts at trace/090507 again and not at a
        // suffixed folder.
        rec.entries.clear();
        rec.level = c.level;
        rec.env.erase("ZEPH_DUMP_TEX");
        if (c.tex != nullptr) {
            rec.env["ZEPH_DUMP_TEX"] = c.tex;
        }
        // Written out because Frame fills in only the draw lines, and the shaders must be in place
        // before Write too.
        dumper.OnFrame(renderer.debug, true);
        renderer.debug.drawLines = {"x"};
        renderer.debug.spirv = renderer.spirv;
        dumper.Write(renderer, renderer.debug);
        const std::string folder = "trace/090507";
        SCOPED_TRACE(c.level);
        EXPECT_EQ(rec.entries.at(folder + "/spirv/v-100-2.spv"), (std::vector<u8>{3, 2, 0x23, 7}));
        const std::vector<u8>& png = rec.entries.at(folder + "/rt-1000-2x1-f37.png");
        int w = 0, h = 0, n = 0;
        stbi_uc* back = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
        ASSERT_NE(back, nullptr);
        // Two RGBA pixels are 8 bytes. The transparent blue one must keep its 255, so colour may
        // not be multiplied by alpha on the way.
        EXPECT_EQ(std::vector<u8>(back, back + 8), renderer.targets[0].pixels);
        stbi_image_free(back);
        EXPECT_EQ(rec.entries.count(folder + "/z-2000-4x4-f126.png"), 0u) << "a target without pixels";
        EXPECT_EQ(rec.entries.count(folder + "/textures.txt"), c.textures ? 1u : 0u);
        EXPECT_EQ(rec.entries.count(folder + "/tex-ab-2x1-f37.png"), c.textures ? 1u : 0u);
        if (c.textures) {
            // Ranges are taken per channel over (10,20,30,40) and (50,5,60,70): green has its
            // minimum 5 in the second pixel and its maximum 20 in the first.
            EXPECT_EQ(Text(rec.entries.at(folder + "/textures.txt")),
                      "tex ab 2x1 f37 rgba min 10 5 30 40 max 50 20 60 70\n"
                      "tex cd 8x8 f98 not read (volume, integer format or no blit)\n");
        }
        // Uses up the request's other two frames, so the next case starts with no request armed.
        dumper.OnFrame(renderer.debug, false);
        dumper.Write(renderer, renderer.debug);
        dumper.OnFrame(renderer.debug, false);
        dumper.Write(renderer, renderer.debug);
    }
}

TEST(FrameDumpFolders, CountOnWhileTheDrawsEntryIsTaken) {
    std::tm t{};
    t.tm_hour = 23;
    t.tm_min = 0;
    t.tm_sec = 59;
    std::set<std::string> used;
    const auto taken = [&](const std::string& n) { return used.count(n) != 0; };
    EXPECT_EQ(FrameDump::RequestFolder(t, taken), "trace/230059");
    // Used names are whole entry names, so a folder counts as taken through its draws.txt. The
    // bare name and -2 are both taken here, which leaves -3.
    used = {"trace/230059/draws.txt", "trace/230059-2/draws.txt"};
    EXPECT_EQ(FrameDump::RequestFolder(t, taken), "trace/230059-3");
}

} // namespace
} // namespace BridgeTest
