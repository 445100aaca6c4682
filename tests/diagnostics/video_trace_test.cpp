/*
 * Tests the video trace, which keeps picture, audio and flow records in rings and turns them into
 * three CSV tables. Most tests fill a `Rings` of their own, build the tables and check them
 * through `ReadCsv`, which has Python parse the text. The last test uses the process's own rings
 * instead, and these exist only when the environment switches the trace on. The registered
 * pictures are shared by the whole process, so the tests that use them clear them before and
 * after.
 */
#include "diagnostics/video_trace.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "diagnostics/archive_tools.h"
#include "diagnostics/video_pictures.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph::VideoTrace;

// The rows Python's csv module reads from `text` after its header, and the header's fields.
struct Csv {
    std::string header;
    // Stays at -1 when the Python command fails, so a failure can't pass for an empty table, which
    // gives 0.
    int rows = -1;
    std::string first; // the first data row, comma-joined
};
// Needs python3 on the host. The script prints three lines: the header, the number of data rows
// and the first data row, the last one blank if there are none. Having a real CSV parser read the
// text also checks that it is well formed.
Csv ReadCsv(const std::string& text) {
    TestSupport::TempDir dir;
    const std::filesystem::path file = dir.Write("t.csv", text);
    const DiagnosticsTest::Command c = DiagnosticsTest::Shell(
        "python3 -c 'import csv,sys; r=list(csv.reader(open(sys.argv[1], newline=\"\"))); "
        "print(\",\".join(r[0])); print(len(r)-1); print(\",\".join(r[1]) if len(r)>1 else \"\")' '" +
        file.string() + "'");
    Csv out;
    std::istringstream lines(c.out);
    std::string rows;
    std::getline(lines, out.header);
    std::getline(lines, rows);
    std::getline(lines, out.first);
    out.rows = c.status == 0 ? std::stoi(rows) : -1;
    return out;
}

TEST(VideoTrace, WithoutVideoTheThreeTablesHoldTheirHeadersOnly) {
    auto rings = std::make_unique<Rings>();
    const Tables t = BuildTables(*rings);
    const Csv pictures = ReadCsv(t.pictures);
    const Csv audio = ReadCsv(t.audio);
    const Csv flow = ReadCsv(t.flow);
    EXPECT_EQ(pictures.header, "time,address,serial,tag,kind,width,height,queue");
    EXPECT_EQ(audio.header, "time,stream,start,schedule,queued,threshold,buffer_size,rate,channels");
    EXPECT_EQ(flow.header, "time,port,value,kind,thread");
    EXPECT_EQ(pictures.rows, 0);
    EXPECT_EQ(audio.rows, 0);
    EXPECT_EQ(flow.rows, 0);
}

TEST(VideoTrace, PictureRingsKeepTheirNewestRecordsGroupedByRing) {
    auto rings = std::make_unique<Rings>();
    // The serial is always one above the address, so a row shows which record it came from.
    for (u64 n = 0; n < 70'000; ++n) {
        AddPicture(*rings, Decoder, {0, n, n + 1, 7, 0, 1280, 720, 0});
    }
    AddPicture(*rings, CommandWalk, {0, 0xABC, 16, 3, 11, 0, 0, 0});
    AddPicture(*rings, 9, {0, 1, 1, 1, 1, 1, 1, 1}); // no such ring
    const Csv pictures = ReadCsv(BuildTables(*rings).pictures);
    // The decoder's ring is full at 65,536 records. The one from the command walk has a ring of
    // its own and pushes none of them out, and the record for ring 9 is dropped.
    EXPECT_EQ(pictures.rows, 65'536 + 1);
    // 70,000 - 65,536 = 4,464 is the oldest record left. The time column comes first, so matching
    // the end of the row leaves it out.
    EXPECT_TRUE(pictures.first.ends_with(",4464,4465,7,0,1280,720,0")) << pictures.first;
    // 0xABC is written in decimal, as 2748. This record comes last because its ring follows the
    // decoder's.
    EXPECT_TRUE(BuildTables(*rings).pictures.ends_with(",2748,16,3,11,0,0,0\n"));
}

TEST(VideoTrace, AudioAndFlowRowsWhoseSequenceIsNotTheirIndexAreSkipped) {
    auto rings = std::make_unique<Rings>();
    int port = 0;
    for (s32 kind = 0; kind < 3; ++kind) {
        // The values are 0, -5 and -10, so each flow row can be told apart in the text.
        Event(*rings, kind, &port, -5 * kind);
        AddAudio(*rings, {0, 0, 0x51, 10, 20, 4096, 8192, 1024, 48000, 2, 0});
    }
    // Damages the middle flow record and the last audio record, so two good rows remain in each
    // table. The flow record after the damaged one must still come out: a bad sequence skips a
    // record and doesn't end the table.
    rings->flow[1].sequence = 7; // torn, or a newer lap's
    rings->audio[2].sequence = 0;
    const Tables t = BuildTables(*rings);
    const Csv flow = ReadCsv(t.flow);
    EXPECT_EQ(flow.rows, 2);
    EXPECT_NE(t.flow.find(fmt::format(",{},-10,2,", reinterpret_cast<u64>(&port))), std::string::npos);
    EXPECT_EQ(t.flow.find(",-5,1,"), std::string::npos);
    const Csv audio = ReadCsv(t.audio);
    EXPECT_EQ(audio.rows, 2);
    EXPECT_TRUE(audio.first.ends_with(",81,10,20,4096,8192,1024,48000,2")) << audio.first;
}

TEST(VideoTrace, AnAddressIsKnownByEitherPlaneOfARegisteredPicture) {
    Zeph::ForgetVideoPictures();
    const u64 serial = Zeph::RegisterVideoPicture(0x40000, 0x48000);
    EXPECT_NE(serial, 0u);
    EXPECT_EQ(Zeph::SerialOf(0x40000), serial);
    EXPECT_EQ(Zeph::SerialOf(0x48000), serial);
    EXPECT_EQ(Zeph::SerialOf(0x50000), 0u);
    Zeph::ForgetVideoPictures();
}

// The process's trace follows the switch: off at debug level 0, on in debug mode unless it is "0".
TEST(VideoTrace, TheProcessTraceFollowsTheSwitch) {
    const char* level = std::getenv("ZEPH_DEBUG");
    const char* value = std::getenv("ZEPH_VIDEO_TRACE");
    const bool on = level != nullptr && (std::string(level) == "1" || std::string(level) == "2") &&
                    (value == nullptr || std::string(value) != "0");
    ASSERT_EQ(Enabled(), on);
    ASSERT_EQ(ProcessRings() != nullptr, on);
    TestSupport::TempDir dir;
    Zeph::DebugReport report(dir.path());
    Zeph::ForgetVideoPictures();
    const u64 serial = Zeph::RegisterVideoPicture(0x40000, 0x48000);
    // Copies are logged by the chroma plane's address, yet the rows must carry the picture's
    // serial. The last argument, 0 or 1, comes out as kind 5 or 6.
    LogCopy(0x48000, 12, 0);
    LogCopy(0x48000, 12, 1);
    Event(4, nullptr, 1);
    // With the trace off, the calls above must be harmless and no file name may be taken.
    WriteTables(report);
    EXPECT_EQ(report.IsNameUsed("video-trace.csv"), on);
    EXPECT_EQ(report.IsNameUsed("video-audio-flow.csv"), on);
    EXPECT_EQ(report.IsNameUsed("video-audio-trace.csv"), on);
    if (on) {
        const std::string pictures = BuildTables(*ProcessRings()).pictures;
        EXPECT_NE(pictures.find(fmt::format(",{},{},12,5,0,0,0\n", 0x48000, serial)), std::string::npos) << pictures;
        EXPECT_NE(pictures.find(fmt::format(",{},{},12,6,0,0,0\n", 0x48000, serial)), std::string::npos);
    }
    Zeph::ForgetVideoPictures();
}

} // namespace
