/*
 * Builds debug report archives in temporary folders and reads them back with unzip, zstd, tar and
 * a Python reader. Entries are added under a category, Flush writes that category's archive, and
 * the tests then look at the folder. Fixed clocks make the archive names predictable, and a
 * replaceable write function lets a test act or fail in the middle of a flush. Lower-level tests
 * call the tar, checksum and splitting functions directly, and the last one kills a writing
 * process to see what it leaves behind.
 */
#include "diagnostics/debug_report.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnostics/archive_format.h"
#include "diagnostics/archive_tools.h"
#include "support/killed_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using Zeph::DebugReport;
using Category = Zeph::DebugReport::Category;
using namespace DiagnosticsTest;
namespace fs = std::filesystem;

constexpr std::time_t kSecond = 1'741'378'445; // a fixed wall-clock second

DebugReport::Seams FixedClock() {
    DebugReport::Seams seams;
    seams.now = [] { return kSecond; };
    return seams;
}

// The expected stamp is computed in local time with the same fixed second, so the name checks hold
// in whatever time zone the tests run.
std::string Stamp() {
    std::tm local{};
    const std::time_t t = kSecond;
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d_%H-%M-%S", &local);
    return text;
}

// The same seed gives the same bytes, and a longer run starts with the shorter one. Such data
// hardly compresses, so the input length nearly decides the size of the compressed frame.
std::vector<u8> Random(std::size_t n, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> out(n);
    for (u8& b : out) {
        b = static_cast<u8>(rng());
    }
    return out;
}

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(DebugReportArchive, OutsideToolsReadEveryEntryWithItsNormalisedName) {
    TestSupport::TempDir dir;
    DebugReport report(dir.path(), FixedClock());
    // The whole name has 150 characters, too many for tar's 100-byte name field, but it splits at
    // the slash into a prefix of 100 and a name of 49.
    const std::string slash_at_100 = Repeat('p', 100) + "/" + Repeat('n', 49);
    const std::string no_slash_150 = Repeat('q', 150);
    // This slash does not help: the 179 characters after it still exceed the name field, so the
    // name needs a pax record.
    const std::string long_300 = Repeat('d', 120) + "/" + Repeat('e', 179);
    struct Case {
        std::string name;
        std::string bytes;
        std::string stored; // empty: nothing is added
    } cases[] = {
        {"\\dir\\file.txt", "back-slashes", "dir/file.txt"},
        {"././x", "dots", "x"},
        {"./", "ignored", ""},
        {"/", "ignored", ""},
        {"", "ignored", ""},
        {"empty.bin", "", "empty.bin"},
        {Repeat('a', 100), "exactly 100", Repeat('a', 100)},
        {slash_at_100, "prefix split", slash_at_100},
        {no_slash_150, "pax 150", no_slash_150},
        {long_300, "pax 300", long_300},
        {"after.txt", std::string(1000, 'z'), "after.txt"},
    };
    for (const Case& c : cases) {
        report.AddEntry(c.name, c.bytes, Category::Glitch);
    }
    ASSERT_TRUE(report.Flush(Category::Glitch));
    const std::vector<fs::path> files = ArchivesIn(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "ZEPH-glitch-" + Stamp() + ".zip");
    EXPECT_EQ(Shell("unzip -tq '" + files[0].string() + "' >/dev/null").status, 0);

    const ReadBack back = ReadArchive(files);
    ASSERT_TRUE(back.ok);
    ASSERT_EQ(back.entries.size(), 1u);
    const std::string entry = "ZEPH-glitch-" + Stamp() + ".dmp";
    EXPECT_EQ(back.entries[0], entry);
    // One stored entry and nothing else: two headers, the end record and the data.
    const std::string zip = TestSupport::TempDir::Read(files[0]);
    u32 data_size = 0;
    // A ZIP local header keeps the compressed size at offset 18. The copy avoids a misaligned
    // read.
    std::memcpy(&data_size, zip.data() + 18, 4);
    // The 98 bytes are 30 for the local header, 46 for the central directory header and 22 for the
    // end record. The entry name stands in both headers, hence twice its length.
    EXPECT_EQ(zip.size(), 98 + 2 * entry.size() + data_size);

    // Cases that store nothing do not advance this index, so the comparison after the loop also
    // catches a member that should not be there.
    std::size_t next = 0;
    for (const Case& c : cases) {
        if (c.stored.empty()) {
            continue;
        }
        ASSERT_LT(next, back.members.size()) << c.stored;
        const Member& m = back.members[next++];
        EXPECT_EQ(m.name, c.stored);
        EXPECT_EQ(m.mode, "644") << c.stored;
        EXPECT_EQ(m.size, c.bytes.size()) << c.stored;
        EXPECT_EQ(m.hex, Hex(c.bytes)) << c.stored;
    }
    EXPECT_EQ(next, back.members.size());
    // GNU tar agrees on the names.
    const Command listing = Shell("unzip -p '" + files[0].string() + "' | zstd -dcq | tar -tv 2>&1");
    // The status of a pipe is that of its last command, here tar, and 2>&1 puts its complaints
    // into the listing.
    EXPECT_EQ(listing.status, 0);
    EXPECT_NE(listing.out.find(long_300), std::string::npos);
    EXPECT_NE(listing.out.find(slash_at_100), std::string::npos);
}

TEST(DebugReportArchive, TarHeadersOfTheNameEdgeCases) {
    const std::string slash_at_100 = Repeat('p', 100) + "/" + Repeat('n', 49);
    const std::vector<Zeph::Archive::TarMember> members = {
        {"empty", {}, 5}, {Repeat('a', 100), {1}, -7}, {slash_at_100, {}, 0}, {Repeat('q', 150), {}, 0}};
    // The blocks come out as: 0 the empty entry's header, 1 and 2 the 100-character name's header
    // and data, 3 the split name's header, 4 and 5 the pax header and its record, 6 the header of
    // the 150-character name.
    const std::vector<u8> tar = Zeph::Archive::BuildTar(members);
    const auto field = [&](std::size_t block, std::size_t at, std::size_t n) {
        return std::string(reinterpret_cast<const char*>(tar.data() + block * 512 + at), n);
    };
    // The empty entry has no data block: the 100-byte name's header follows at once.
    EXPECT_EQ(field(0, 124, 12), std::string("00000000000\0", 12));
    // Times are octal digits ending in a null byte. The explicit length keeps that null, which a
    // plain string literal conversion would drop.
    EXPECT_EQ(field(0, 136, 12), std::string("00000000005\0", 12));
    EXPECT_EQ(field(1, 0, 100), Repeat('a', 100));
    EXPECT_EQ(field(1, 100, 8), std::string("0000644\0", 8)); // no terminator, the mode follows
    EXPECT_EQ(field(1, 136, 12), std::string("00000000000\0", 12)); // a time before 1970 is 0
    // Block 2 holds its one data byte; then the split name.
    EXPECT_EQ(field(3, 0, 50), Repeat('n', 49) + '\0');
    // The prefix field starts at offset 345. The slash between prefix and name is implied by the
    // format and stored in neither.
    EXPECT_EQ(field(3, 345, 101), Repeat('p', 100) + '\0');
    EXPECT_EQ(field(4, 156, 1), "x");
    EXPECT_EQ(field(4, 0, 10), std::string("PaxHeader\0", 10));
    // A pax record's length counts its own digits: 9 characters for "160 path=", 150 for the name
    // and 1 for the newline make 160.
    EXPECT_EQ(field(5, 0, 15), "160 path=" + Repeat('q', 6));
    // The header behind the pax record carries the first 100 characters of the name and no prefix,
    // and readers take the full name from the record.
    EXPECT_EQ(field(6, 0, 100), Repeat('q', 100));
    EXPECT_EQ(field(6, 345, 1), std::string(1, '\0'));
    // Seven blocks, 0 to 6, and the two blocks that end a tar make nine.
    EXPECT_EQ(tar.size(), 9u * 512);
    // Blocks 2 and 5 are left out because they hold data, not headers.
    for (std::size_t block : {0u, 1u, 3u, 4u, 6u}) {
        u32 sum = 0;
        for (std::size_t i = 0; i < 512; ++i) {
            // The tar checksum is taken with its own eight bytes, 148 to 155, read as spaces,
            // since the sum is not yet known when it is formed.
            sum += (i >= 148 && i < 156) ? ' ' : tar[block * 512 + i];
        }
        EXPECT_EQ(field(block, 148, 8), fmt::format("{:06o}", sum) + std::string("\0 ", 2)) << block;
    }
}

TEST(DebugReportArchive, ZipChecksumOfKnownInputs) {
    const auto crc = [](std::string_view text) {
        return Zeph::Archive::Crc32({reinterpret_cast<const u8*>(text.data()), text.size()});
    };
    EXPECT_EQ(crc(""), 0u);
    EXPECT_EQ(crc("a"), 0xE8B7BE43u);
    EXPECT_EQ(crc("123456789"), 0xCBF43926u); // eight bytes a step, then one
    EXPECT_EQ(crc("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

// A zstd frame of exactly `size` bytes: incompressible input, grown or shrunk until it fits.
std::vector<u8> FrameOfSize(std::size_t size) {
    // The first guess leaves 16 bytes for the frame's own overhead; the loop corrects it.
    std::size_t input = size - 16;
    for (int tries = 0; tries < 20; ++tries) {
        std::vector<u8> frame = *Zeph::Archive::CompressFrame(Random(input, 7));
        if (frame.size() == size) {
            return frame;
        }
        // Moves the input by the amount the frame missed: a frame 10 bytes too long shortens the
        // next input by 10.
        input = input + size - frame.size();
    }
    // An empty result fails the caller's size assertion, so a search that never settles cannot
    // pass unnoticed.
    return {};
}

TEST(DebugReportArchive, StreamsPastThePartSizeAreCutIntoParts) {
    TestSupport::TempDir dir;
    const fs::path path = dir.path() / "ZEPH-F9-x.zip";
    std::tm local{};
    // tm_year counts from 1900, so this is 2025. A zeroed tm would mean 1900 with day 0, which a
    // ZIP date, starting in 1980, cannot express.
    local.tm_year = 125;
    local.tm_mday = 7;
    // The two sizes sit on either side of the limit: the first still fits one file, the second
    // spills a single byte into a second part.
    for (const std::size_t size : {std::size_t{24'000'000}, std::size_t{24'000'001}}) {
        const std::vector<u8> frame = FrameOfSize(size);
        ASSERT_EQ(frame.size(), size);
        const std::vector<Zeph::Archive::ArchivePart> parts = Zeph::Archive::SplitArchive(path, frame);
        std::vector<fs::path> files;
        std::string joined = "cat";
        for (const Zeph::Archive::ArchivePart& part : parts) {
            ASSERT_TRUE(Zeph::WriteArchiveFile(part.path, Zeph::Archive::BuildStoredZip(part.entry, part.data, local)));
            files.push_back(part.path);
            // Each part becomes one input of cat, in part order, so the joined output should be
            // the original frame.
            joined += " <(unzip -p '" + part.path.string() + "')";
            EXPECT_EQ(Shell("unzip -tq '" + part.path.string() + "' >/dev/null").status, 0);
        }
        if (size == 24'000'000) {
            ASSERT_EQ(parts.size(), 1u);
            EXPECT_EQ(files[0], path);
            EXPECT_EQ(parts[0].entry, "ZEPH-F9-x.dmp");
        } else {
            ASSERT_EQ(parts.size(), 2u);
            EXPECT_EQ(files[0].filename(), "ZEPH-F9-x.part1.zip");
            EXPECT_EQ(files[1].filename(), "ZEPH-F9-x.part2.zip");
            EXPECT_EQ(parts[0].entry, "ZEPH-F9-x.dmp.001");
            EXPECT_EQ(parts[1].entry, "ZEPH-F9-x.dmp.002");
            EXPECT_EQ(parts[0].data.size(), 24'000'000u);
            EXPECT_EQ(parts[1].data.size(), 1u);
        }
        // The <( ) form is a bash feature and popen starts sh, hence the explicit bash. The double
        // quotes outside leave the single quotes around the paths intact.
        EXPECT_EQ(Shell("bash -c \"" + joined + " | zstd -tq\"").status, 0);
        for (const fs::path& f : files) {
            // Both sizes use the same path, so files of the first round must not be there when the
            // second is split and written.
            fs::remove(f);
        }
    }
}

TEST(DebugReportArchive, NamesInOneSecondCountUpPastTakenOnes) {
    TestSupport::TempDir dir;
    DebugReport report(dir.path(), FixedClock());
    const std::string base = "ZEPH-trace-" + Stamp();
    // An empty flush writes nothing and keeps the assigned name.
    const fs::path first = report.ArchivePath(Category::Trace);
    EXPECT_TRUE(report.Flush(Category::Trace));
    EXPECT_TRUE(ArchivesIn(dir.path()).empty());
    EXPECT_EQ(report.ArchivePath(Category::Trace), first);
    // These three flushes take the plain name, then -2 and -3.
    for (int i = 0; i < 3; ++i) {
        report.AddEntry("a.txt", "a", Category::Trace);
        ASSERT_TRUE(report.Flush(Category::Trace));
    }
    // A split archive of another run left its first part under the next name.
    dir.Write(base + "-4.part1.zip", "old");
    report.AddEntry("a.txt", "a", Category::Trace);
    ASSERT_TRUE(report.Flush(Category::Trace));
    std::vector<std::string> names;
    for (const fs::path& p : ArchivesIn(dir.path())) {
        names.push_back(p.filename().string());
    }
    // The list is in byte order, where '-' comes before '.', so the plain name, though written
    // first, stands last.
    EXPECT_EQ(names, (std::vector<std::string>{base + "-2.zip", base + "-3.zip", base + "-4.part1.zip",
                                               base + "-5.zip", base + ".zip"}));
    EXPECT_EQ(first.filename(), base + ".zip");
    // Another category in the same second has names of its own.
    EXPECT_EQ(report.ArchivePath(Category::F9).filename(), "ZEPH-F9-" + Stamp() + ".zip");
}

TEST(DebugReportArchive, AnEntryArrivingDuringAFlushStartsAnotherArchive) {
    TestSupport::TempDir dir;
    DebugReport::Seams seams = FixedClock();
    // The write function needs the report, which in turn is built from the seams, so the pointer
    // is filled in after construction and before the first flush.
    DebugReport* self = nullptr;
    fs::path during;
    seams.write_file_for_test = [&](const fs::path& p, std::span<const u8> bytes) {
        // The path is empty during the first write alone. Without this check the second flush
        // would add another late entry.
        if (during.empty()) {
            self->AddEntry("late.txt", "late", Category::Glitch);
            during = self->ArchivePath(Category::Glitch);
        }
        return Zeph::WriteArchiveFile(p, bytes);
    };
    DebugReport report(dir.path(), seams);
    self = &report;
    report.AddEntry("first.txt", "first", Category::Glitch);
    const fs::path first = report.ArchivePath(Category::Glitch);
    ASSERT_TRUE(report.Flush(Category::Glitch));
    // The entry that arrived during the flush was given a name of its own instead of the one being
    // written.
    EXPECT_NE(during, first);
    ASSERT_TRUE(report.Flush(Category::Glitch));
    const std::vector<fs::path> files = ArchivesIn(dir.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(ReadArchive({first}).members.at(0).name, "first.txt");
    EXPECT_EQ(ReadArchive({during}).members.at(0).name, "late.txt");
}

TEST(DebugReportArchive, AFailedWriteKeepsEntriesAndNameForTheNextFlush) {
    TestSupport::TempDir dir;
    DebugReport::Seams seams = FixedClock();
    // Captured by reference, so the same report can fail its first flush and succeed in its
    // second.
    bool fail = true;
    DebugReport* self = nullptr;
    seams.write_file_for_test = [&](const fs::path& p, std::span<const u8> bytes) {
        if (fail) {
            // Arrives while the flush runs, so it must land behind the restored entries.
            self->AddEntry("meanwhile.txt", "m", Category::Session);
            return false;
        }
        return Zeph::WriteArchiveFile(p, bytes);
    };
    DebugReport report(dir.path(), seams);
    self = &report;
    report.AddEntry("one.txt", "1", Category::Session);
    report.AddEntry("two.txt", "2", Category::Session);
    const fs::path path = report.ArchivePath(Category::Session);
    TestSupport::LogCapture log;
    EXPECT_FALSE(report.Flush(Category::Session));
    // The count is 2, not 3: the entry that arrived during the write did not belong to the failed
    // archive.
    EXPECT_TRUE(log.Contains("Debug report: writing " + path.filename().string() +
                             " failed; its 2 entries stay for the next flush"));
    EXPECT_TRUE(ArchivesIn(dir.path()).empty());
    EXPECT_EQ(report.ArchivePath(Category::Session), path);
    fail = false;
    ASSERT_TRUE(report.Flush(Category::Session));
    const ReadBack back = ReadArchive({path});
    ASSERT_EQ(back.members.size(), 3u);
    EXPECT_EQ(back.members[0].name, "one.txt");
    EXPECT_EQ(back.members[1].name, "two.txt");
    EXPECT_EQ(back.members[2].name, "meanwhile.txt");
}

TEST(DebugReportArchive, AddFileTakesOnlyRegularFilesReadWhole) {
    TestSupport::TempDir dir;
    // The out folder is not created here, so finding an archive in it later also shows that the
    // report makes its own folder.
    DebugReport report(dir.path() / "out", FixedClock());
    const fs::path file = dir.Write("probe.bin", "probe bytes");
    const fs::path folder = dir.path() / "folder";
    fs::create_directory(folder);
    const fs::path link = dir.path() / "link.bin";
    fs::create_symlink(file, link);
    struct Case {
        const char* name;
        fs::path path;
    } refused[] = {{"missing", dir.path() / "missing.bin"}, {"folder", folder}, {"link", link}, {"nothing", {}}};
    for (const Case& c : refused) {
        report.AddFile(c.name, c.path, Category::Session);
        EXPECT_FALSE(report.IsNameUsed(c.name)) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(folder));
    // is_symlink looks at the link itself, so this shows that the refused link was neither removed
    // nor replaced.
    EXPECT_TRUE(fs::is_symlink(link));
    report.AddFile("probe.bin", file, Category::Session);
    // The lookup normalises its argument as adding does, so "./probe.bin" finds "probe.bin".
    EXPECT_TRUE(report.IsNameUsed("./probe.bin"));
    // Adding a file takes it over: it is gone from disk before the flush, and its bytes then live
    // in the report.
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(report.Flush(Category::Session));
    const ReadBack back = ReadArchive(ArchivesIn(dir.path() / "out"));
    ASSERT_EQ(back.members.size(), 1u);
    EXPECT_EQ(back.members[0].hex, Hex("probe bytes"));
}

TEST(DebugReportArchive, ArchivesSurviveAKilledWriter) {
    TestSupport::TempDir dir;
    for (u32 round = 0; round < 12; ++round) {
        const fs::path folder = dir.path() / fmt::format("r{}", round);
        fs::create_directories(folder);
        // The loop has no exit of its own, so the process runs until it is killed. After each
        // flush it writes the round's id to the ack descriptor.
        const auto writer = [&](int ack) {
            DebugReport report(folder);
            for (u64 id = 1;; ++id) {
                // The random entry starts at 301,000 bytes and grows by 1,000 each time, which
                // keeps the writer busy with data that hardly shrinks.
                report.AddEntry("frames.bin", Random(300'000 + id * 1000, static_cast<u32>(id)), Category::Session);
                report.AddEntry("table.csv", std::string(20'000, 'c'), Category::Session);
                report.Flush(Category::Session);
                (void)!::write(ack, &id, sizeof(id));
            }
        };
        // Over the twelve rounds the count cycles through 1, 2 and 3 and the delay grows from 300
        // to 8,000 microseconds, which varies the moment of the kill.
        const TestSupport::KilledWriter k =
            TestSupport::RunAndKillWriter(writer, folder / "none", 1 + round % 3, false,
                                          std::chrono::microseconds(300 + 700 * round));
        ASSERT_TRUE(k.killed);
        // Whatever carries an archive's final name must be complete, both as a ZIP and as the zstd
        // stream inside.
        for (const fs::path& f : ArchivesIn(folder)) {
            EXPECT_EQ(Shell("unzip -tq '" + f.string() + "' >/dev/null").status, 0) << f;
            EXPECT_EQ(Shell("unzip -p '" + f.string() + "' | zstd -tq").status, 0) << f;
        }
        EXPECT_GE(ArchivesIn(folder).size(), 1u);
    }
}

} // namespace
