/*
 * Feeds hand-built GPU command packets to CaptureTargets and checks which memory ranges it records
 * as written. Register packets fill a shadow, a draw turns that shadow into colour, depth and
 * stencil captures, and an event write is captured directly. The later tests arm real guest pages
 * so that CPU accesses fault into OnFault and show up as report rows, and kill a process while it
 * rewrites that report. The capture state is global, so it is reset around each test.
 */
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gpu/gpu_thread/gpu_written.h"
#include "orbis/core/signals/signal_chain.h"
#include "support/guest_memory/guest_area.h"
#include "support/killed_writer.h"
#include "support/temp_dir.h"

namespace {

using Zeph::S4::Capture;

constexpr u32 kSetContextReg = 0x69, kDrawAuto = 0x2D, kEventWrite = 0x46;

// One type-3 packet: header and body as CaptureTargets takes them.
void Packet(u32 opcode, std::initializer_list<u32> body) {
    // The body needs at least one dword, because the count field holds its size minus one and
    // would wrap on an empty list. SetReg's two dwords give the header 0xC0016900.
    const std::vector<u32> dwords(body);
    const u32 header = (3u << 30) | ((static_cast<u32>(dwords.size()) - 1) << 16) | (opcode << 8);
    Zeph::S4::CaptureTargets(header, dwords.data(), static_cast<u32>(dwords.size()));
}
// The packet carries an offset from 0xA000, so register 0xA08E goes out as 0x8E.
void SetReg(u32 reg, u32 value) { Packet(kSetContextReg, {reg - 0xA000, value}); }

// Colour target 0: FORMAT in INFO bits 6..2, TILE_MAX in SLICE, the slice range in VIEW.
void Colour0(u32 base, u32 format, u32 tileMax, u32 view = 0, u32 attrib = 0) {
    // A single packet fills six consecutive registers from 0xA318 on, so the order of the values
    // is the register order.
    Packet(kSetContextReg, {0x318, base, 0, tileMax, view, format << 2, attrib});
}

class S4Test : public ::testing::Test {
protected:
    void SetUp() override { Zeph::S4::Testing::Reset(); }
    void TearDown() override { Zeph::S4::Testing::Reset(); }
};

TEST_F(S4Test, CapturesTargetsFromTheRegisterShadow) {
    struct Case {
        const char* name;
        void (*setup)();
        std::vector<Capture> want;
    } cases[] = {
        {"FORMAT 14, TILE_MAX 255, one sample and slice", [] {
             // TILE_MAX 255 stands for 256 tiles of 64 pixels. At 16 bytes a pixel for FORMAT 14
             // that is 262144 bytes, starting at 0x1000 << 8 = 0x100000.
             SetReg(0xA08E, 0xF);
             Colour0(0x1000, 14, 255);
         }, {{14 << 2, 0, 0x100000 + 262144, 0x100000}}},
        {"target mask 0", [] {
             SetReg(0xA08E, 0);
             Colour0(0x1000, 14, 255);
         }, {}},
        {"SLICE_MAX below SLICE_START", [] {
             SetReg(0xA08E, 0xF);
             // VIEW puts SLICE_START 2 in the low bits and SLICE_MAX 1 from bit 13 up, which
             // leaves an empty slice range.
             Colour0(0x1000, 4, 15, /*view*/ (1u << 13) | 2);
         }, {}},
        {"16-bit depth with 4 samples, stencil too", [] {
             SetReg(0xA017, 15); // px = 1024
             // The 2 in bits 3..2 is the base-2 logarithm of the sample count, so 4 samples. Depth
             // takes 1024 x 4 x 2 = 8192 bytes and stencil 1024 x 4 x 1 = 4096.
             SetReg(0xA010, 1 | (2 << 2));
             SetReg(0xA011, 1);
             SetReg(0xA200, 5);
             SetReg(0xA014, 0x200);
             SetReg(0xA015, 0x300);
         }, {{1 | (2 << 2), 1, 0x20000 + 8192, 0x20000}, {1, 2, 0x30000 + 4096, 0x30000}}},
        {"Z writes off: stencil only", [] {
             SetReg(0xA017, 15);
             SetReg(0xA010, 1);
             SetReg(0xA011, 1);
             // Compared with the 5 of the case before, bit 2 is clear, which drops the depth
             // capture; bit 0 still keeps stencil.
             SetReg(0xA200, 1);
             SetReg(0xA014, 0x200);
             SetReg(0xA015, 0x300);
         }, {{1, 2, 0x30000 + 1024, 0x30000}}},
    };
    for (const Case& c : cases) {
        // Shadow registers outlive a draw, so without this reset a case would inherit the target
        // mask and addresses of the one before it.
        Zeph::S4::Testing::Reset();
        c.setup();
        Packet(kDrawAuto, {3, 0});
        EXPECT_EQ(Zeph::S4::Testing::Captured(), c.want) << c.name;
    }
}

TEST_F(S4Test, EventWritesAndBadPacketsAreBounded) {
    Packet(kEventWrite, {0x15, 0x1000});                // two body dwords
    Packet(kEventWrite, {0x15, 0x7, 0});                // address 0 once the low bits go
    Packet(kEventWrite, {0x55, 0x2007, 0xFFFF0001});    // event type bits 5..0, high address 16 bits
    Packet(kSetContextReg, {0x400, 1});                 // register offset out of range
    Packet(kSetContextReg, {0x3FF, 0xF, 0xBAD, 0xBAD}); // runs past the last register: only 0x3FF set
    Packet(kSetContextReg, {0x08E});                     // no value
    // Only the third packet leaves a capture: 0x55 & 0x3F is type 0x15, 0x2007 loses its low bits
    // to become 0x2000, and 0xFFFF0001 keeps just 1 as the high half, giving 0x100002000 with 16
    // bytes.
    std::vector<Capture> want = {{0x15, 3, 0x100002000 + 16, 0x100002000}};
    EXPECT_EQ(Zeph::S4::Testing::Captured(), want);
}

// Guest pages of the test's own, where a colour target's 32-bit base (in 256-byte units) reaches.
struct Pages {
    explicit Pages(std::size_t n) : area(0x3A0000000, n * 4096), base(area.ptr()) { std::memset(base, 0x5A, n * 4096); }
    u64 At(u64 offset) const { return area.addr(offset); }
    // Must stay declared before base, whose initialiser calls area.ptr(); members are initialised
    // in declaration order.
    TestSupport::GuestArea area;
    u8* base;
};

std::string WithHex(const char* text, u64 address) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(address));
    return text + std::string(hex);
}

// Row lines of the report (after the two header lines).
std::vector<std::string> Rows(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> rows;
    std::string line;
    for (int i = 0; std::getline(in, line); ++i) {
        if (i >= 2) {
            rows.push_back(line);
        }
    }
    return rows;
}

TEST_F(S4Test, ArmsMergedPagesAndCountsTheFirstAccessPerPage) {
    ASSERT_TRUE(Core::Signals::AddHandler(Zeph::S4::OnFault, Core::Signals::Position::First));
    Pages pages(4);
    // A colour target on page 0 and part of page 1, an event write on page 1: one merged range.
    const u64 colour = pages.At(0);
    SetReg(0xA08E, 0xF);
    Colour0(static_cast<u32>(colour >> 8), 4, 15); // 4 bytes x 16 x 64 = 4096 bytes
    Packet(kDrawAuto, {3, 0});
    const u64 event = pages.At(4096 + 256);
    // The 16 bytes captured here start at 4352, so the merged range is rounded out to the end of
    // page 1, at 8192.
    Packet(kEventWrite, {4, static_cast<u32>(event), static_cast<u32>(event >> 32)});
    Zeph::S4::Arm();
    ASSERT_EQ(Zeph::S4::Testing::Armed().size(), 1u);
    EXPECT_EQ(Zeph::S4::Testing::Armed()[0].begin, pages.At(0));
    EXPECT_EQ(Zeph::S4::Testing::Armed()[0].end, pages.At(8192));

    // Volatile forces every read below to touch memory; the compiler could otherwise reuse a known
    // value and no fault would occur.
    volatile u8* bytes = pages.base;
    EXPECT_EQ(bytes[8], 0x5A); // faults once, is counted, reads through
    // Page 0 was opened by the read before, so this one passes unnoticed. Together with the read
    // on page 1 that makes the 2 faults of the report.
    EXPECT_EQ(bytes[16], 0x5A);
    EXPECT_EQ(bytes[4096 + 8], 0x5A); // the rest of page 1 lies in no capture
    const std::string report = Zeph::S4::ReportText();
    EXPECT_EQ(report.substr(0, report.find('\n')), "submits armed 1, faults 2, protect failures 0");
    const std::vector<std::string> rows = Rows(report);
    ASSERT_EQ(rows.size(), 2u) << report;
    const std::string module = " gpu_gpu_thread_test ";
    bool colourRow = false, neighbourRow = false;
    for (const std::string& row : rows) {
        EXPECT_NE(row.find(module), std::string::npos) << row;
        // 0x10 is the colour INFO value, 4 << 2, followed by the access count 1 and the address of
        // the first access.
        colourRow |= row.find(WithHex(" colour read 0x10 1 0x", colour + 8)) != std::string::npos;
        neighbourRow |= row.find(WithHex(" neighbour read 0x0 1 0x", colour + 4096 + 8)) != std::string::npos;
    }
    EXPECT_TRUE(colourRow && neighbourRow) << report;

    // The next submission gives the pages back; nothing captured, nothing armed.
    Zeph::S4::Arm();
    EXPECT_TRUE(Zeph::S4::Testing::Armed().empty());
    bytes[4096 + 100] = 1;
    // Comes after the second Arm has emptied the armed list, so no protected page is left without
    // its handler.
    Core::Signals::RemoveHandler(Zeph::S4::OnFault);
}

TEST_F(S4Test, AKilledReportWriterLeavesAWholeReport) {
    TestSupport::TempDir dir;
    // Start receives only the directory, so this name has to match the file it writes there, or
    // the loop below would never acknowledge anything.
    const std::filesystem::path report = dir.path() / "s4-gpu-written.txt";
    constexpr u32 kRows = 400;
    const auto result = TestSupport::RunAndKillWriter(
        [&](int ack) {
            // Each row gets a different first argument, so none merge, and all are counted before
            // Start so that even the first report holds all 400.
            for (u32 i = 0; i < kRows; ++i) {
                Zeph::S4::Testing::CountFaultForTest(0x1000 + i, 0x2000, Zeph::S4::kWrite);
            }
            Zeph::S4::Testing::SetReportPeriod(std::chrono::milliseconds(1));
            Zeph::S4::Start(dir.path());
            ino_t last = 0;
            for (u64 id = 1;; std::this_thread::sleep_for(std::chrono::microseconds(200))) {
                struct stat st {};
                // A changed inode means a new file has taken the report's place, so each
                // acknowledgement stands for one more published report. The loop has no exit of
                // its own and runs until the kill.
                if (stat(report.c_str(), &st) == 0 && st.st_ino != last) {
                    last = st.st_ino;
                    (void)!write(ack, &id, sizeof id);
                    ++id;
                }
            }
        },
        report, 3, false, std::chrono::milliseconds(4));
    ASSERT_TRUE(result.killed);
    ASSERT_TRUE(result.acked);
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    // A report cut short by the kill would lack rows or its final newline.
    EXPECT_EQ(Rows(text.str()).size(), kRows);
    EXPECT_EQ(text.str().back(), '\n');
}

} // namespace
