#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "host/clock.h"
#include "orbis/common/log.h"
#include "orbis/core/file_format/psf.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class LogCapture {
public:
    LogCapture() { Common::Log::ResetForTest(0); }
    ~LogCapture() { Common::Log::ResetForTest(0); }
    std::string Take() {
        const auto file = dir_.path() / "zeph.log";
        Common::Log::Flush(file);
        std::string text = TestSupport::TempDir::Read(file);
        fs::remove(file);
        return text;
    }

private:
    TestSupport::TempDir dir_;
};

// Builds images field by field, so a test can break exactly one rule.
struct Image {
    std::vector<u8> bytes;
    void U16(std::size_t at, u16 v) { Grow(at + 2), std::memcpy(bytes.data() + at, &v, 2); }
    void U32(std::size_t at, u32 v) { Grow(at + 4), std::memcpy(bytes.data() + at, &v, 4); }
    void Raw(std::size_t at, std::string_view text) {
        Grow(at + text.size());
        std::memcpy(bytes.data() + at, text.data(), text.size());
    }
    void Grow(std::size_t n) {
        if (bytes.size() < n) {
            bytes.resize(n, 0);
        }
    }
    void Header(u32 key_table, u32 data_table, u32 count, u32 version = 0x101) {
        U32(0, 0x46535000), U32(4, version), U32(8, key_table), U32(12, data_table), U32(16, count);
    }
    void Entry(u32 i, u16 key_offset, u16 format, u32 used, u32 max, u32 data_offset) {
        const std::size_t at = 20 + 16 * i;
        U16(at, key_offset), U16(at + 2, format), U32(at + 4, used), U32(at + 8, max), U32(at + 12, data_offset);
    }
};

// The two-string example: CATEGORY "gd" (room 4) and TITLE_ID "CUSA09001" (room 12).
std::vector<u8> WorkedExample() {
    Image img;
    img.Header(52, 70, 2);
    img.Entry(0, 0, 0x0204, 3, 4, 2);
    img.Entry(1, 9, 0x0204, 10, 12, 6);
    img.Raw(52, std::string_view("CATEGORY\0TITLE_ID\0", 18));
    img.Raw(72, std::string_view("gd\0\0", 4));
    img.Raw(76, std::string_view("CUSA09001\0\0\0", 12));
    return img.bytes;
}

// One entry whose key is "K" at the start of the key table (20 + 16 = 36) and whose value sits at
// the data table (38).
Image OneEntry(u16 format, u32 used, u32 max, std::string_view value, u32 data_offset = 0) {
    Image img;
    img.Header(36, 38, 1);
    img.Entry(0, 0, format, used, max, data_offset);
    img.Raw(36, std::string_view("K\0", 2));
    img.Raw(38 + data_offset, value);
    return img;
}

TEST(Psf, WorkedExampleRoundTripsByteExactly) {
    const auto image = WorkedExample();
    ASSERT_EQ(image.size(), 88u);
    PSF psf;
    ASSERT_TRUE(psf.OpenFromBuffer(image));
    EXPECT_EQ(psf.GetString("CATEGORY"), "gd");
    EXPECT_EQ(psf.GetString("TITLE_ID"), "CUSA09001");
    EXPECT_EQ(psf.EncodeToBuffer(), image);

    PSF built;
    built.AddString("CATEGORY", "gd");
    built.AddString("TITLE_ID", "CUSA09001");
    EXPECT_EQ(built.EncodeToBuffer(), image);

    TestSupport::TempDir tmp;
    const fs::path file = tmp.path() / "param.sfo";
    tmp.Write("param.sfo", "old contents");
    ASSERT_TRUE(built.Encode(file));
    EXPECT_FALSE(fs::exists(tmp.path() / "param.sfo.tmp"));
    const std::string written = TestSupport::TempDir::Read(file);
    EXPECT_EQ(std::vector<u8>(written.begin(), written.end()), image);
    PSF reread;
    ASSERT_TRUE(reread.Open(file));
    EXPECT_EQ(reread.GetString("TITLE_ID"), "CUSA09001");
}

TEST(Psf, MalformedImagesAreRejected) {
    struct Case {
        const char* what;
        std::vector<u8> image;
        const char* log; // the only messages the reader writes
    };
    std::vector<Case> cases;
    {
        auto img = WorkedExample();
        img.resize(19);
        cases.push_back({"19 bytes", img, ""});
    }
    {
        auto img = WorkedExample();
        img[0] = 0x01;
        cases.push_back({"magic", img, "Orbis Core [4]: Invalid PSF magic number\n"});
    }
    {
        Image img;
        img.Header(20, 20, 0, 0x102);
        cases.push_back({"version", img.bytes, "Orbis Core [4]: Unsupported PSF version: 0x00000102\n"});
    }
    {
        auto img = WorkedExample();
        img.resize(80);
        cases.push_back({"truncated data", img, ""});
    }
    {
        auto img = WorkedExample();
        img.resize(60);
        cases.push_back({"truncated key table", img, ""});
    }
    {
        Image img;
        img.bytes = WorkedExample();
        img.U32(16, 3); // three entries do not fit an index of 32 bytes
        cases.push_back({"entry count", img.bytes, ""});
    }
    {
        Image img;
        img.bytes = WorkedExample();
        img.U32(20 + 16 + 4, 0xFFFFFFFF); // a length that wraps a 32-bit sum
        cases.push_back({"oversized length", img.bytes, ""});
    }
    {
        Image img;
        img.bytes = WorkedExample();
        img.U32(20 + 12, 0xFFFFFFF0);
        cases.push_back({"data offset", img.bytes, ""});
    }
    {
        Image img;
        img.bytes = WorkedExample();
        img.U16(20 + 16, 18);
        cases.push_back({"key offset", img.bytes, ""});
    }
    {
        Image img;
        img.bytes = WorkedExample();
        img.U32(8, 16);
        cases.push_back({"key table inside header", img.bytes, ""});
    }
    cases.push_back({"integer of 8 bytes", OneEntry(0x0404, 8, 8, std::string_view("\1\0\0\0\0\0\0\0", 8)).bytes, ""});
    cases.push_back({"string without NUL", OneEntry(0x0204, 3, 4, "abc").bytes, ""});
    cases.push_back({"unknown format", OneEntry(0x0104, 1, 1, "a").bytes, ""});
    {
        Image img;
        img.Header(36, 37, 1);
        img.Entry(0, 0, 0x0004, 0, 0, 0);
        img.Raw(36, "K"); // runs to the end of the key table without a NUL
        cases.push_back({"key without NUL", img.bytes, ""});
    }

    for (const auto& c : cases) {
        LogCapture log;
        PSF psf;
        psf.AddInteger("KEEP", 1);
        EXPECT_FALSE(psf.OpenFromBuffer(c.image)) << c.what;
        EXPECT_TRUE(psf.Entries().empty()) << c.what;
        EXPECT_EQ(log.Take(), c.log) << c.what;
    }
}

TEST(Psf, AcceptedEdgeImages) {
    PSF psf;
    Image empty;
    empty.Header(20, 20, 0);
    ASSERT_TRUE(psf.OpenFromBuffer(empty.bytes));
    EXPECT_TRUE(psf.Entries().empty());
    EXPECT_EQ(psf.EncodeToBuffer(), empty.bytes);

    ASSERT_TRUE(psf.OpenFromBuffer(OneEntry(0x0204, 5, 8, std::string_view("ab\0cd", 5)).bytes));
    EXPECT_EQ(psf.GetString("K"), "ab");

    // A zero-length binary value at the very end of the data table.
    auto tail = OneEntry(0x0004, 0, 0, "", 0);
    ASSERT_TRUE(psf.OpenFromBuffer(tail.bytes));
    ASSERT_TRUE(psf.GetBinary("K"));
    EXPECT_TRUE(psf.GetBinary("K")->empty());

    // A value with less room than it uses is given enough room to be written back.
    ASSERT_TRUE(psf.OpenFromBuffer(OneEntry(0x0204, 4, 2, std::string_view("abc\0", 4)).bytes));
    EXPECT_EQ(psf.Entries()[0].max_len, 4u);
    ASSERT_TRUE(psf.EncodeToBuffer());
    // ... and never more room than the data table has left.
    ASSERT_TRUE(psf.OpenFromBuffer(OneEntry(0x0004, 2, 0xFFFFFFFF, "ab").bytes));
    EXPECT_EQ(psf.Entries()[0].max_len, 2u);
}

TEST(Psf, LookupsAndAdders) {
    PSF psf;
    psf.AddBinary("BIN", {1, 2, 3});
    psf.AddInteger("NUM", 7);
    psf.AddString("NAME", "abcde");
    psf.AddString("TITLE_ID", "abcde");
    psf.AddInteger("DETAIL", 1);
    EXPECT_FALSE(psf.GetString("BIN"));
    EXPECT_FALSE(psf.GetInteger("NAME"));
    EXPECT_EQ(psf.GetInteger("NUM"), 7);
    const std::vector<u32> rooms{3, 4, 6, 12, 4};
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        EXPECT_EQ(psf.Entries()[i].max_len, rooms[i]) << psf.Entries()[i].key;
    }

    LogCapture log;
    psf.AddString("NAME", "other");
    psf.AddInteger("NUM", 8);
    psf.AddBinary("BIN", {9});
    EXPECT_EQ(log.Take(), "Orbis Core [4]: PSF: Tried to add string key that already exists: NAME\n"
                          "Orbis Core [4]: PSF: Tried to add integer key that already exists: NUM\n"
                          "Orbis Core [4]: PSF: Tried to add binary key that already exists: BIN\n");
    EXPECT_EQ(psf.GetString("NAME"), "abcde");
    EXPECT_EQ(psf.GetInteger("NUM"), 7);

    psf.AddString("NAME", "a longer name", true);
    EXPECT_EQ(psf.GetString("NAME"), "a longer name");
    EXPECT_EQ(psf.Entries()[2].max_len, 14u);
    psf.AddBinaryU64("SAVEDATA_BLOCKS", 0x0102030405060708ull);
    const auto blocks = psf.GetBinary("SAVEDATA_BLOCKS");
    ASSERT_TRUE(blocks);
    EXPECT_EQ(std::vector<u8>(blocks->begin(), blocks->end()), (std::vector<u8>{8, 7, 6, 5, 4, 3, 2, 1}));

    // With a key held twice, lookups see the first.
    Image twice;
    twice.Header(52, 56, 2);
    twice.Entry(0, 0, 0x0404, 4, 4, 0);
    twice.Entry(1, 2, 0x0404, 4, 4, 4);
    twice.Raw(52, std::string_view("K\0K\0", 4));
    twice.U32(56, 1), twice.U32(60, 2);
    ASSERT_TRUE(psf.OpenFromBuffer(twice.bytes));
    EXPECT_EQ(psf.GetInteger("K"), 1);
}

TEST(Psf, OpenKeepsStateOnFailureAndTruncatesTheFileTime) {
    TestSupport::TempDir tmp;
    PSF psf;
    psf.AddInteger("KEEP", 1);
    EXPECT_FALSE(psf.Open(tmp.path() / "missing.sfo"));
    EXPECT_EQ(psf.GetInteger("KEEP"), 1);
    EXPECT_EQ(psf.LastWriteTime(), 0);

    const auto bytes = WorkedExample();
    const fs::path file = tmp.Write("param.sfo", std::string(bytes.begin(), bytes.end()));
    const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1700000000}} +
                                                        std::chrono::milliseconds{750});
    fs::last_write_time(file, when);
    ASSERT_TRUE(psf.Open(file));
    EXPECT_EQ(psf.LastWriteTime(), 1700000000ll * 10'000'000);

    // File times come from the host's coarse clock, which may lag the fine one by up to a tick.
    const s64 before = Host::CoarseRealtimeNanos() - Host::CoarseRealtimeResolutionNanos();
    ASSERT_TRUE(psf.Encode(file));
    const s64 at = psf.LastWriteTime();
    EXPECT_GE(at, before / 100);
}

// A sparse file's length is no proof of content: sizes over the format's limit are refused before
// anything is allocated, and a FIFO in the file's place does not block.
TEST(Psf, OpenRefusesOversizedAndSpecialFiles) {
    TestSupport::TempDir tmp;
    const auto bytes = WorkedExample();
    const fs::path at_limit = tmp.Write("at_limit.sfo", std::string(bytes.begin(), bytes.end()));
    fs::resize_file(at_limit, PSF::kMaxFileSize);
    PSF psf;
    EXPECT_TRUE(psf.Open(at_limit)); // the padding after the data table is ignored

    const fs::path sparse = tmp.Write("sparse.sfo", std::string(bytes.begin(), bytes.end()));
    fs::resize_file(sparse, u64{12} << 30);
    EXPECT_FALSE(psf.Open(sparse));
    fs::resize_file(sparse, PSF::kMaxFileSize + 1);
    EXPECT_FALSE(psf.Open(sparse));

    const fs::path fifo = tmp.path() / "fifo.sfo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(psf.Open(fifo));
}

TEST(Psf, RealParamSfo) {
    const fs::path file = fs::path(ZEPH_HOMEBREW_DIR) / "ps4quake/sce_sys/param.sfo";
    if (!fs::exists(file)) {
        GTEST_SKIP() << "no sample at " << file;
    }
    PSF psf;
    ASSERT_TRUE(psf.Open(file));
    EXPECT_TRUE(psf.GetString("TITLE_ID"));
    EXPECT_TRUE(psf.GetString("TITLE"));
    // Written back, a file the platform made is the same to the byte.
    const auto image = psf.EncodeToBuffer();
    ASSERT_TRUE(image);
    const std::string original = TestSupport::TempDir::Read(file);
    EXPECT_EQ(*image, std::vector<u8>(original.begin(), original.end()));
    PSF again;
    ASSERT_TRUE(again.OpenFromBuffer(*image));
    ASSERT_EQ(again.Entries().size(), psf.Entries().size());
    for (const auto& e : psf.Entries()) {
        EXPECT_EQ(again.GetString(e.key), psf.GetString(e.key)) << e.key;
        EXPECT_EQ(again.GetInteger(e.key), psf.GetInteger(e.key)) << e.key;
    }
}

} // namespace
