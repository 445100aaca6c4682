/*
 * Writes complete game folders into temporary directories and checks what the startup code reads
 * from them. Helpers produce the executable, the param.sfo and the npbind.dat; each can leave out
 * or spoil one detail, so a test changes a single condition at a time. The version test looks at
 * executables alone, while the other two fill an ElfInfo from a whole folder and cover both the
 * values found and what happens when a source is absent or too short.
 */
#include <gtest/gtest.h>

#include "app/startup/game_folder.h"
#include "app/startup/game_info.h"
#include "orbis/core/file_format/psf.h"
#include "orbis/core/loader/elf_info.h"
#include "support/module_writer.h"
#include "support/temp_dir.h"

namespace {

// Keeps zero bytes, because the string is built from a range and not from a C string.
// TempDir::Write is given its binary contents this way.
std::string Bytes(const std::vector<u8>& v) { return std::string(v.begin(), v.end()); }

// An executable with the supported version's bytes at their three places, unless told otherwise.
std::vector<u8> Eboot(bool supported, std::optional<std::vector<u8>> params) {
    TestSupport::ModuleSpec spec;
    // The two segments are long enough for all three places: 0xDB lies in the first, and 0x210A76
    // and 0x21E3CD lie in the second, whose bytes end at 0x220000.
    TestSupport::ModuleSegment low{.vaddr = 0, .bytes = std::vector<u8>(0x4000, 0x90)};
    TestSupport::ModuleSegment high{.vaddr = 0x210000, .bytes = std::vector<u8>(0x10000, 0x90)};
    std::copy_n(std::begin({0x00, 0x00, 0x00, 0xB0}), 4, low.bytes.begin() + 0xDB);
    // The unsupported variant differs in this one byte, so a refusal cannot come from the file's
    // structure.
    const u8 second[] = {0x83, 0x7F, 0x20, supported ? u8{0x1F} : u8{0x1E}};
    std::copy_n(second, 4, high.bytes.begin() + 0xA76);
    const u8 third[] = {0xBF, 0x40, 0x04, 0x00, 0x00};
    std::copy_n(third, 5, high.bytes.begin() + 0xE3CD);
    spec.segments = {low, high};
    spec.process_params = std::move(params);
    return TestSupport::BuildElf(spec).bytes;
}

std::vector<u8> ParamsWithSdk(u32 sdk, std::size_t size) {
    std::vector<u8> p(size, 0);
    // Stores the version little-endian at offset 16 and stops at the end of the record. With size
    // 18 just bytes 16 and 17 are written, which gives the record that is too short to hold the
    // version.
    for (int i = 0; i < 4 && 16 + i < static_cast<int>(size); ++i) {
        p[16 + i] = static_cast<u8>(sdk >> (8 * i));
    }
    return p;
}

TEST(GameVersion, FingerprintOfRealExecutables) {
    TestSupport::TempDir dir;
    const auto good = dir.Write("good.bin", Bytes(Eboot(true, std::nullopt)));
    const auto self = dir.Write("good.self", [] {
        TestSupport::ModuleSpec spec;
        return Bytes(TestSupport::BuildSelf(spec).bytes);
    }());
    const auto other = dir.Write("other.bin", Bytes(Eboot(false, std::nullopt)));
    const auto junk = dir.Write("junk.bin", "not an executable");
    EXPECT_TRUE(Zeph::EbootMatchesSupportedVersion(good));
    EXPECT_FALSE(Zeph::EbootMatchesSupportedVersion(other));
    EXPECT_FALSE(Zeph::EbootMatchesSupportedVersion(self)); // no segment reaches the addresses
    EXPECT_FALSE(Zeph::EbootMatchesSupportedVersion(junk));
    // A file that does not exist is an ordinary "no"; an exception here would fail the test.
    EXPECT_FALSE(Zeph::EbootMatchesSupportedVersion(dir.path() / "missing.bin"));
}

// The ASSERT inside needs a void function, and on failure it leaves this helper alone: the calling
// test carries on.
void WriteParamSfo(const TestSupport::TempDir& game, bool with_title_id) {
    PSF psf;
    psf.AddString("TITLE", "Test Title");
    if (with_title_id) {
        psf.AddString("TITLE_ID", "CUSA09001");
    }
    psf.AddString("APP_VER", "01.02");
    psf.AddInteger("SYSTEM_VER", 0x05508001);
    psf.AddInteger("ATTRIBUTE", 0x800000);
    std::filesystem::create_directories(game.path() / "sce_sys");
    ASSERT_TRUE(psf.Encode(game.path() / "sce_sys" / "param.sfo"));
}

std::string NpBindFile(const std::vector<std::string>& ids) {
    std::string out(128, '\0');
    out.replace(0, 4, "\xD2\x94\xA0\x18");
    // Sets the lowest byte of the big-endian count at offsets 24 to 31, which is enough for up to
    // 255 IDs.
    out[31] = static_cast<char>(ids.size());
    for (const auto& id : ids) {
        for (int field = 0; field < 4; ++field) {
            const std::string data = field == 0 ? id : "";
            // The braces build the string character by character, so its zero bytes survive. The
            // length has one usable byte here, so an ID may have at most 255 characters.
            out += std::string{'\0', '\x10', '\0', static_cast<char>(data.size())} + data;
        }
        out += std::string(152, '\0');
    }
    return out;
}

TEST(GameInformation, FilledFromTheGameFolder) {
    TestSupport::TempDir game;
    WriteParamSfo(game, true);
    game.Write("eboot.bin", Bytes(Eboot(true, ParamsWithSdk(0x05050001, 0x48))));
    game.Write("sce_sys/npbind.dat", NpBindFile({"NPWR00001_00", "NPWR00002_00"}));
    game.Write("sce_sys/trophy/TROPHY01.TRP", "");
    game.Write("sce_sys/trophy/trophy.trp", "");
    // Three trophy files meet two IDs, with names that differ in case and one without a number.
    // The map expected below holds keys 0 and 1 and nothing for a third file.
    game.Write("sce_sys/trophy/trophy05.trp", "");

    ElfInfo info;
    Zeph::ReadGameInformation(game.path(), info);
    EXPECT_TRUE(info.filled);
    EXPECT_EQ(info.title, "Test Title");
    EXPECT_EQ(info.game_serial, "CUSA09001");
    EXPECT_EQ(info.app_version, "01.02");
    EXPECT_EQ(info.raw_firmware_ver, 0x05508001u);
    // The low 16 bits, 0x8001, are dropped from the raw 0x05508001, leaving 0x05500000.
    EXPECT_EQ(info.firmware_ver, 0x05500000u);
    EXPECT_EQ(info.psf_attributes, 0x800000u);
    // Comes from the executable's process parameters, not from SYSTEM_VER in param.sfo; the two
    // values differ so that a mix-up shows.
    EXPECT_EQ(info.compiled_sdk_ver, 0x05050001u);
    EXPECT_EQ(info.game_folder, game.path());
    EXPECT_EQ(info.np_comm_ids, (std::vector<std::string>{"NPWR00001_00", "NPWR00002_00"}));
    EXPECT_EQ(info.trophy_np_comm_ids, (std::map<s32, std::string>{{0, "NPWR00001_00"}, {1, "NPWR00002_00"}}));
}

TEST(GameInformation, DefaultsAndFailures) {
    TestSupport::TempDir game;
    WriteParamSfo(game, false);
    game.Write("eboot.bin", Bytes(Eboot(true, std::nullopt)));
    ElfInfo info;
    // A marker value that shows whether the read leaves the field alone or overwrites it.
    info.compiled_sdk_ver = 0x1234;
    Zeph::ReadGameInformation(game.path(), info);
    EXPECT_EQ(info.game_serial, "CUSA09002");
    EXPECT_EQ(info.compiled_sdk_ver, 0x1234u); // no process parameters: kept
    EXPECT_TRUE(info.np_comm_ids.empty());

    // Process parameters too short to hold the SDK version are refused, not read past their end.
    game.Write("eboot.bin", Bytes(Eboot(true, ParamsWithSdk(0x05050001, 18))));
    ElfInfo short_info;
    // The message matters as well as the type, so the exception is caught by hand; FAIL marks the
    // path where nothing was thrown.
    try {
        Zeph::ReadGameInformation(game.path(), short_info);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid process parameters in eboot.bin");
    }

    std::filesystem::remove(game.path() / "sce_sys" / "param.sfo");
    ElfInfo no_sfo;
    EXPECT_THROW(Zeph::ReadGameInformation(game.path(), no_sfo), std::runtime_error);
}

} // namespace
