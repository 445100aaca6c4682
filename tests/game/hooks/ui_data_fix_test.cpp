/*
 * These tests check how UI and level data are changed for the screen's shape while the game reads
 * its files. Most build a synthetic file, run FixUiData over its bytes with the offset from
 * AspectOffsetFor, and compare single values or the whole buffer. The last ones go through
 * PatchUiDataRead, which takes the offset from the global AspectOffset, so they set that and put
 * it back. A fix depends on the path, on the offset and on the record lying completely inside the
 * bytes read.
 */
#include <bit>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/memory_file.h"
#include "game/patches/hooks.h"
#include "game/patches/installer.h"
#include "game/patches/ui_data_fix.h"
#include "orbis/core/file_sys/handle_table.h"
#include "support/ui_wad_fixture.h"

namespace {

using namespace Zeph::Patches;
using namespace TestSupport::UiWad;
using TestSupport::SparseFile;

// Copied out because an offset into a file need not be aligned for a float.
f32 F32At(const std::vector<u8>& bytes, u64 at) {
    f32 v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}
u32 U32At(const std::vector<u8>& bytes, u64 at) {
    u32 v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The whole file as one read from offset 0, so no record is cut. The offset is passed in, which
// leaves the global AspectOffset alone.
std::vector<u8> FixedWhole(const SparseFile& file, std::string_view path, s32 width, s32 height) {
    std::vector<u8> bytes = file.Whole();
    FixUiData(path, 0, bytes.data(), bytes.size(), AspectOffsetFor(width, height));
    return bytes;
}

TEST(UiDataFix, SixteenByNineLeavesTheUiAndStillFixesTheLevel) {
    const SparseFile rui = TestSupport::SyntheticRui();
    const SparseFile shell = TestSupport::SyntheticShell();
    // At 16:9 the offset is 9 * 1920 / 1080 - 16 = 0, so the UI files have to come back byte for
    // byte. The level fix below doesn't depend on the shape.
    EXPECT_TRUE(FixedWhole(rui, kRuiPath, 1920, 1080) == rui.Whole());
    EXPECT_TRUE(FixedWhole(shell, kShellPath, 1920, 1080) == shell.Whole());

    const SparseFile level = TestSupport::SyntheticTql600();
    const std::vector<u8> fixed = FixedWhole(level, kTql600Path, 1920, 1080);
    const u32 replaced[8] = {std::bit_cast<u32>(-25.0f), 0x41A2B3C2, std::bit_cast<u32>(-35.0f), 3266, 3266, 3266, 3266,
                             51393};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(U32At(fixed, kLevelWords[i]), replaced[i]) << i;
    }
    // One word off: none of the eight is written.
    SparseFile other = level;
    // The eight words are replaced as a set. Changing the last one shows that all are compared
    // before the first is written.
    other.U32(kLevelWords[7], 49346);
    const std::vector<u8> kept = FixedWhole(other, kTql600Path, 1920, 1080);
    EXPECT_TRUE(kept == other.Whole());
    // Another file of the same length is not the level.
    EXPECT_TRUE(FixedWhole(level, "/app0/EXEC/WAD/PS4_LE/TQL601.WAD", 1920, 1080) == level.Whole());
}

TEST(UiDataFix, WiderScreensMoveTheEdgesOut) {
    // Here a = 9 * 2560 / 1080 - 16 = 5.333 and h = (10.667 + 32) / 32 = 1.3333, the width
    // relative to 16:9. Cameras are scaled, 32 * 1.3333 = 42.667, while edges are shifted by a, as
    // in 400 - 5.333 = 394.667.
    const f32 a = AspectOffsetFor(2560, 1080);
    const f32 h = (2 * a + 32) * 0.03125f;
    const std::vector<u8> rui = FixedWhole(TestSupport::SyntheticRui(), kRuiPath, 2560, 1080);
    EXPECT_NEAR(F32At(rui, kPauseCam), 42.667f, 0.001f);
    EXPECT_NEAR(F32At(rui, kPauseHeader), 394.667f, 0.001f);
    EXPECT_NEAR(F32At(rui, kCombatCam), 42.667f, 0.001f);
    EXPECT_FLOAT_EQ(F32At(rui, kHudEdge), -12.2267f - a);
    EXPECT_FLOAT_EQ(F32At(rui, kQuad), -16.0f * h);
    EXPECT_FLOAT_EQ(F32At(rui, kQuad + 4), -9.0f);
    // This value is stored as a 16-bit float. 11 + 5.333 rounds to 16.328125 there, so the bits
    // are compared with the same rounding instead of the exact sum.
    u16 half;
    std::memcpy(&half, rui.data() + kBarHalf, 2);
    EXPECT_EQ(half, std::bit_cast<u16>(static_cast<_Float16>(11.0f + a)));
    EXPECT_FLOAT_EQ(F32At(rui, kBarEdge), -16.2f - a);

    const std::vector<u8> shell = FixedWhole(TestSupport::SyntheticShell(), kShellPath, 2560, 1080);
    EXPECT_FLOAT_EQ(F32At(shell, kButtonHelp + 156), 400.0f - a);
    EXPECT_FLOAT_EQ(F32At(shell, kButtonHelp + 160), 0.0f); // the narrow fix only
    EXPECT_FLOAT_EQ(F32At(shell, kHeader), -400.0f - a);
}

TEST(UiDataFix, NarrowerScreensTakeOnlyTheirFixes) {
    // 4:3 gives a = 12 - 16 = -4 and a factor of (32 - 8) / 32 = 0.75. The combat camera becomes
    // 32 * 0.75 = 24 and the quad grows in height, 9 / 0.75 = 12, while its width stays at 16.
    const std::vector<u8> rui = FixedWhole(TestSupport::SyntheticRui(), kRuiPath, 1280, 960);
    EXPECT_FLOAT_EQ(F32At(rui, kPauseCam), 32.0f); // wide only
    EXPECT_FLOAT_EQ(F32At(rui, kCombatCam), 24.0f);
    EXPECT_FLOAT_EQ(F32At(rui, kHudEdge), -12.2267f + 4.0f);
    EXPECT_FLOAT_EQ(F32At(rui, kQuad), -16.0f);
    EXPECT_FLOAT_EQ(F32At(rui, kQuad + 4), -12.0f); // y / 0.75

    const std::vector<u8> shell = FixedWhole(TestSupport::SyntheticShell(), kShellPath, 1280, 960);
    EXPECT_FLOAT_EQ(F32At(shell, kButtonHelp + 156), 400.0f);
    EXPECT_FLOAT_EQ(F32At(shell, kButtonHelp + 160), -3.0f);
    EXPECT_FLOAT_EQ(F32At(shell, kHeader), -400.0f);
}

// A read may start and end anywhere in the file. The record reaches from its name to the end of
// the camera value, and a read that lacks even one byte of it at either side has to leave the
// buffer as it was.
TEST(UiDataFix, OnlyAReadCoveringTheWholeRecordFixesIt) {
    const SparseFile rui = TestSupport::SyntheticRui();
    const f32 a = AspectOffsetFor(2560, 1080);
    const u64 name = 25125016;
    struct Case {
        const char* what;
        u64 t;
        u64 end;
        bool fixed;
    } cases[] = {
        {"exactly the record", name, kPauseCam + 4, true},
        {"one byte late", name + 1, kPauseCam + 4, false},
        {"one byte short", name, kPauseCam + 3, false},
        {"a read around it", name - 1000, kPauseCam + 1000, true},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes = rui.Window(c.t, c.end - c.t);
        const std::vector<u8> before = bytes;
        FixUiData(kRuiPath, c.t, bytes.data(), bytes.size(), a);
        // In the short case the last byte of the float lies outside the buffer, so reading it
        // would run past the end; there the whole buffer is compared instead.
        if (kPauseCam + 4 <= c.end) {
            EXPECT_EQ(F32At(bytes, kPauseCam - c.t) != 32.0f, c.fixed) << c.what;
        }
        if (!c.fixed) {
            EXPECT_TRUE(bytes == before) << c.what;
        }
    }
}

} // namespace

namespace {

// A file whose host fails every read.
class FailingFile final : public FuzzSupport::MemoryFile {
public:
    // The file has 64 bytes to give, so the -1 comes from the failing read and not from an empty
    // file.
    FailingFile() : MemoryFile(std::vector<u8>(64)) {}
    s64 ReadRaw(void*, u64) override { return -1; }
};

std::unique_ptr<Core::FileSys::FileDescriptor> Descriptor(std::string_view path,
                                                          std::unique_ptr<Core::FileSys::IFile> file) {
    // A null file is accepted and makes a descriptor that has nothing open behind it.
    auto d = std::make_unique<Core::FileSys::FileDescriptor>();
    d->guest_path = Core::FileSys::GuestPath(std::string(path));
    d->file = std::move(file);
    return d;
}

TEST(UiDataRead, TheReadBodyGivesTheBytesOfOneFixAtOnce) {
    TestSupport::SparseFile rui = TestSupport::SyntheticRui();
    // A bar edge whose mark lies in the next of the body's 256 KiB pieces.
    const u64 across = 100 * (256 << 10) - 4;
    rui.F32(across, 16.2f);
    rui.U32(across + 8, 0xBE4CCC00);
    for (const auto& [w, h] : {std::pair{2560, 1080}, std::pair{1280, 960}}) {
        // The read body takes the offset from this global, so the old value is kept and restored
        // for the tests that follow.
        const f32 saved = AspectOffset;
        AspectOffset = AspectOffsetFor(w, h);
        std::vector<u8> expected = rui.Whole();
        FixUiData(kRuiPath, 0, expected.data(), expected.size(), AspectOffset);
        auto file = Descriptor(kRuiPath, std::make_unique<FuzzSupport::MemoryFile>(rui.Whole()));
        // The 100 bytes beyond the file's size show two things: the return value is the file's
        // length and not the request, and nothing is written behind it.
        std::vector<u8> got(rui.size + 100, 0xEE);
        EXPECT_EQ(PatchUiDataRead(*file, got.data(), got.size()), static_cast<s64>(rui.size));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin())) << w;
        EXPECT_EQ(got[rui.size], 0xEE);
        // Equal buffers would also result if both ways missed this edge, so its change is checked
        // separately.
        EXPECT_NE(F32At(got, across), 16.2f);
        AspectOffset = saved;
    }
}

TEST(UiDataRead, AFailedReadChangesNothing) {
    // With an offset other than 0 the UI file would be due for fixing, so an untouched buffer
    // really follows from the failed read.
    AspectOffset = AspectOffsetFor(2560, 1080);
    for (const std::string_view path : {kRuiPath, kTql600Path}) {
        auto failing = Descriptor(path, std::make_unique<FailingFile>());
        std::vector<u8> buffer(64, 0xEE);
        EXPECT_EQ(PatchUiDataRead(*failing, buffer.data(), buffer.size()), -1);
        EXPECT_EQ(buffer, std::vector<u8>(64, 0xEE));
    }
    auto closed = Descriptor(kRuiPath, nullptr);
    u8 byte = 0;
    EXPECT_EQ(PatchUiDataRead(*closed, &byte, 1), -1);
    AspectOffset = 0.0f;
}

} // namespace
