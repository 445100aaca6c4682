/*
 * Checks how a recorded incident turns into what a person reads: watch addresses, a JSON line, a
 * summary table and an archive per incident. Incidents are built by hand and the results compared
 * with exact values or text. The archive test takes the longest path: it raises two incidents,
 * collects them with stub steps in place of the freeze and the capture, then unpacks the archives
 * and looks at their members. ModeWord, the kind table and the capture request block are shared by
 * the whole process, so tests that touch them clear them afterwards or use kinds of their own.
 */
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "app/debug_hooks/collector.h"
#include "diagnostics/debug_report.h"
#include "diagnostics/frame_capture.h"
#include "diagnostics/archive_tools.h"
#include "support/guest_memory/guest_area.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace Zeph::LiveBoom;

// The sequence number is padded to five digits, so incident 7 with "guard-fault" gives
// "boom/00007-guard-fault". The result is a prefix of member names inside an archive, not a path
// on disk.
std::string FolderName(u64 seq, const char* reason) {
    char name[64];
    std::snprintf(name, sizeof name, "boom/%05llu-%s", static_cast<unsigned long long>(seq), reason);
    return name;
}

// Fields not set here are zero. A drawIdx of 0xFFFFFFFF stands for no draw and is printed as null
// in the JSON; zero would read as the first draw.
Incident Make(u32 reasonMask, u64 addr) {
    Incident i{};
    i.reasonMask = reasonMask;
    i.addr = addr;
    i.drawIdx = 0xFFFFFFFF;
    return i;
}

// Each reason bit has its own rule for the addresses. A bad bone at 0xA003 gives 0xA003 + 0x30 =
// 0xA033 and then 0xA003 itself, while a bad vertex at 0x2006 is cut to a multiple of 4, 0x2004.
// The order of the list matters, as the vectors are compared element by element.
TEST(Collector, WatchAddressesFollowTheReason) {
    Incident post = Make(0x20, 0x5000);
    post.elemIdx = 0x80;
    post.stackCount = 5;
    const u32 runs[] = {100, 108, 200, 204, 300};
    std::memcpy(post.stackRaw, runs, sizeof runs);
    // Copied after the runs are filled in, so the two incidents differ in elemIdx alone: with 0x80
    // the stack words are taken as run pairs, with 0 the same words give no address.
    Incident unflagged = post;
    unflagged.elemIdx = 0;
    struct Case {
        const char* name;
        Incident incident;
        std::vector<u64> want;
    } cases[] = {
        {"bad bone: +48 and itself, unrounded", Make(0x01, 0xA003), {0xA033, 0xA003}},
        {"guard fault: rounded down to 4", Make(0x10, 0x1003), {0x1000}},
        {"bad vertex", Make(0x08, 0x2006), {0x2004}},
        {"post-write runs: the fifth entry has no partner", post, {0x5000, 0x5000 + 100}},
        {"post-write without run pairs: no watch", unflagged, {}},
        {"no reason", Make(0, 0x3000), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WatchAddresses(c.incident), c.want) << c.name;
    }
    EXPECT_STREQ(ReasonName(0), "incident");
    // 0x30 has both the guard-fault bit 0x10 and the post-write bit 0x20 set; one name is
    // returned, and guard-fault wins.
    EXPECT_STREQ(ReasonName(0x30), "guard-fault");
}

// The whole line is compared as text, so a change of key order, spacing or number format fails
// here. Zero vsAddr and rip come out as null, and the range's end is worked out from the other two
// fields: 0x20000 + 0x100 = 0x20100.
TEST(Collector, IncidentJsonLine) {
    Incident i = Make(0x20, 0x10000);
    i.seq = 7;
    i.frame = 42;
    i.endAddr = 0x10040;
    i.threadId = 9;
    i.elemIdx = 0x83;
    i.aux0 = 3;
    i.aux1 = 1;
    i.val0 = 1.5f;
    i.val1 = 0.1f;
    // Double quotes and the backslash would need escaping in JSON; each is replaced by a single
    // quote instead, which is why the golden text has 'hi' ' there.
    std::strcpy(i.note, "say \"hi\" \\ there");
    i.stackCount = 2;
    i.stackRaw[0] = 4;
    i.stackRaw[1] = 3;
    i.dwords[0] = 0xAB;
    i.gpuLo = 0x20000;
    i.gpuSize = 0x100;
    // The three flags are, in order, frozen, screen captured and draws captured: here the screen
    // has its file name and the draws are null.
    const std::string json = IncidentJson(i, {}, false, true, false);
    const std::string golden =
        "{\"seq\": 7, \"frame\": 42, \"reason\": \"post-write\", \"reasonMask\": 32, \"addr\": \"0x10000\", "
        "\"endAddr\": \"0x10040\", \"drawIdx\": null, \"vsAddr\": null, \"threadId\": 9, \"elemIdx\": 131, \"aux0\": 3, "
        "\"aux1\": 1, \"val0\": 1.5, \"val1\": 0.1, \"frozen\": false, \"note\": \"say 'hi' ' there\", \"rip\": null, "
        "\"stackRaw\": [4, 3], \"dwords\": [\"000000ab\", \"00000000\", \"00000000\", \"00000000\", \"00000000\", "
        "\"00000000\", \"00000000\", \"00000000\", \"00000000\", \"00000000\", \"00000000\", \"00000000\", \"00000000\", "
        "\"00000000\", \"00000000\", \"00000000\"], \"gpuRange\": {\"lo\": \"0x20000\", \"size\": 256, \"end\": "
        "\"0x20100\"}, \"writers\": [], \"captures\": {\"screen\": \"screen.png\", \"draws\": null}}\n";
    EXPECT_EQ(json, golden);

    // Seventeen writers print the sixteen first (they come sorted by count).
    std::vector<Writer> writers;
    for (u32 w = 0; w < 17; ++w) {
        writers.push_back({0x1000 + w, {}, 17 - w, 1});
    }
    i.rip = 0x1234;
    const std::string many = IncidentJson(i, writers, true, false, false);
    std::size_t pcs = 0;
    // The quotes are part of the search text, so just the key is counted, once for each writer
    // printed. The rip object uses "va" and adds nothing to the count.
    for (std::size_t at = many.find("\"pc\""); at != std::string::npos; at = many.find("\"pc\"", at + 1)) {
        ++pcs;
    }
    EXPECT_EQ(pcs, 16u);
    EXPECT_NE(many.find("\"rip\": {\"va\": \"0x00001234\"}"), std::string::npos);
    EXPECT_NE(many.find("\"frozen\": true"), std::string::npos);
}

// The members of a glitch archive, name to text, read back by the outside-tool reader.
std::map<std::string, std::string> Members(const fs::path& archive) {
    std::map<std::string, std::string> out;
    const DiagnosticsTest::ReadBack back = DiagnosticsTest::ReadArchive({archive});
    EXPECT_TRUE(back.ok) << archive;
    for (const DiagnosticsTest::Member& m : back.members) {
        std::string bytes;
        // Two hex digits make one byte, so "706e67" becomes "png". An empty member gives an empty
        // string, and a last digit without a partner is left out.
        for (std::size_t k = 0; k + 1 < m.hex.size(); k += 2) {
            bytes.push_back(static_cast<char>(std::stoi(m.hex.substr(k, 2), nullptr, 16)));
        }
        out[m.name] = bytes;
    }
    return out;
}

TEST(Collector, EachIncidentGoesToAnArchiveOfItsOwn) {
    TestSupport::TempDir dir;
    Zeph::DebugReports().SetFolder(dir.path());
    CollectorSteps steps;
    // Reporting a successful freeze is what makes the incident's JSON say frozen, checked further
    // down as Python's True.
    steps.waitForFreeze = [] { return true; };
    // The files are written into the folder handed to the step; the test later expects both of
    // them, with these contents, beside incident.json in the archive.
    steps.capture = [](const fs::path& folder) {
        std::ofstream(folder / "screen.png") << "png";
        std::ofstream(folder / "draws.txt") << "draw 0\n";
    };
    steps.watchStep = [](bool) {};
    steps.thaw = [] {};
    Incident first = Make(0x10, 0x1003);
    Incident second = Make(0x08, 0x2000);
    // Kinds of their own in the process's kind table, which outlives the test.
    static u32 run = 0;
    // When the tests are repeated in one process, the new number changes rip, vsAddr and the
    // notes, so the incidents do not fall in with kinds counted in an earlier round.
    ++run;
    first.rip = 0x5000 + run;
    second.vsAddr = 0x7000 + run;
    std::snprintf(first.note, sizeof first.note, "guard run %u", run);
    std::snprintf(second.note, sizeof second.note, "vertex run %u", run);
    ModeWord.store(kOn | kAutoCollect); // the kind table counts while collecting automatically
    // Pointers rather than copies: the seq values are read again after the loop to build the
    // folder names, so they must be the ones the incidents held when collected.
    for (Incident* i : {&first, &second}) {
        ProcessModel().RaiseIncident(*i);
        Collect(*i, steps);
    }
    ModeWord.store(0);
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().string().starts_with("boom-collect-")) << "working folder left";
    }
    const std::vector<fs::path> archives = DiagnosticsTest::ArchivesIn(dir.path());
    ASSERT_EQ(archives.size(), 2u);
    std::map<std::string, std::string> byReason[2];
    for (const fs::path& a : archives) {
        std::map<std::string, std::string> members = Members(a);
        // Directory order says nothing about which archive came first, so each is sorted by its
        // content: index 0 for the guard fault, 1 for the other.
        const bool guard = members.count(FolderName(first.seq, "guard-fault") + "/incident.json") != 0;
        byReason[guard ? 0 : 1] = std::move(members);
    }
    const std::string guardFolder = FolderName(first.seq, "guard-fault");
    // Checked before the lookups below, because operator[] on a missing name would quietly add an
    // empty member.
    ASSERT_EQ(byReason[0].count(guardFolder + "/incident.json"), 1u);
    EXPECT_EQ(byReason[0][guardFolder + "/screen.png"], "png");
    EXPECT_EQ(byReason[0][guardFolder + "/draws.txt"], "draw 0\n");
    TestSupport::TempDir json;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(json.path() / "i.json") << byReason[0][guardFolder + "/incident.json"];
    const DiagnosticsTest::Command check = DiagnosticsTest::Shell(
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d[\"reason\"], d[\"frozen\"], "
        "d[\"captures\"][\"screen\"])' " + (json.path() / "i.json").string());
    EXPECT_EQ(check.out, "guard-fault True screen.png\n");

    const std::string vertexFolder = FolderName(second.seq, "bad-vertex");
    ASSERT_EQ(byReason[1].count(vertexFolder + "/incident.json"), 1u);
    // The summary covers the kinds known when its archive was made: the second holds both notes,
    // the first must lack the second incident's.
    const std::string summary = byReason[1]["boom/summary.txt"];
    EXPECT_NE(summary.find(first.note), std::string::npos) << summary;
    EXPECT_NE(summary.find(second.note), std::string::npos) << summary;
    EXPECT_EQ(byReason[0]["boom/summary.txt"].find(second.note), std::string::npos);
}

// The forms of call a return address may follow; bytes that cannot be read (a module's range
// holding nothing at that place) are no call, and reading them does not fault.
TEST(Collector, AStackWordIsACallerOnlyAfterReadableCallBytes) {
    TestSupport::GuestArea code{0x3A0000000, 0x4000};
    struct Case {
        const char* name;
        std::vector<u8> before; // the bytes that end at the return address
        bool call;
    } cases[] = {
        {"call rel32", {0xE8, 1, 2, 3, 4}, true},
        {"call through a register", {0xFF, 0xD0}, true},
        {"call through memory, 8-bit displacement", {0xFF, 0x50, 0x08}, true},
        {"call through memory, 32-bit displacement", {0xFF, 0x90, 1, 2, 3, 4}, true},
        {"a jump through a register", {0xFF, 0xE0}, false},
        {"no call", {0, 0, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left, so that a longer call's bytes cannot make a shorter
        // case pass.
        std::memset(code.ptr(), 0, 64);
        // The bytes are placed to end just before offset 32, the return address: the five bytes of
        // E8 take offsets 27 to 31. FF D0 and FF E0 differ in the middle field of the second byte,
        // which selects call (2) or jump (4).
        std::memcpy(code.ptr(32 - c.before.size()), c.before.data(), c.before.size());
        EXPECT_EQ(EndsACall(code.addr(32)), c.call) << c.name;
    }
    EXPECT_FALSE(EndsACall(0x3A0100000 + 6)) << "nothing mapped there";
}

TEST(Collector, ItsRequestsLeaveTheToolsRequestBlockAlone) {
    Zeph::FrameCapture::Capture& capture = Zeph::FrameCapture::ProcessCapture();
    Zeph::FrameCapture::Request& block = capture.RequestBlock();
    // Clearing the raw bytes, padding included, gives the later memcmp defined contents to
    // compare.
    std::memset(&block, 0, sizeof block);
    block.flags = 0x111;
    block.drawLimit = 3;
    std::snprintf(block.folder, sizeof block.folder, "%s", "/tool/out");
    Zeph::FrameCapture::Request written;
    std::memcpy(&written, &block, sizeof written);
    ProcessCollectorSteps().thaw();
    EXPECT_EQ(std::memcmp(&block, &written, sizeof written), 0);
    // The block outlives this test, so the made-up request is removed again.
    std::memset(&block, 0, sizeof block);
}

TEST(Collector, SummaryOfNoKindsIsTheHeader) {
    EXPECT_EQ(WriteSummary({}), "count  reason            frames             collected  first note\n");
    KindEntry k{};
    k.reasonMask = 0x10;
    k.count = 3;
    k.firstFrame = 5;
    k.lastFrame = 9;
    k.collected = 1;
    k.collectedSeq = 2;
    std::strcpy(k.note, "n");
    // The header is 66 characters long with its newline, so the rest is the single row: count 3,
    // frames 5 to 9, and #2 from collectedSeq.
    EXPECT_EQ(WriteSummary({k}).substr(66), "     3 guard-fault              5-9        #2         n\n");
}

} // namespace
