// The update archive's reader against archives that lie in each field it reads.
#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/update/archive.h"
#include "support/zip_writer.h"

// The largest single allocation while a test watches, to show that no claimed size is believed
// before it is checked. The sanitizer build keeps its own allocator (its other forms of new would
// not pair with these), and there only the refusal is checked.
namespace {
// Both are constant-initialised, so they are ready even for allocations made before main, which
// already go through the operator new below.
std::atomic<bool> g_watch{false};
std::atomic<std::size_t> g_largest{0};
} // namespace

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocationsWatched = false;
#else
constexpr bool kAllocationsWatched = true;
// Replaces the global operator new for the whole test program, so allocations inside the reader
// and its containers are seen too. It must not allocate with new itself, or it would call itself
// again.
void* operator new(std::size_t size) {
    if (g_watch.load(std::memory_order_relaxed) && size > g_largest.load(std::memory_order_relaxed)) {
        g_largest.store(size, std::memory_order_relaxed);
    }
    // malloc(0) may return null, which would look like a failed allocation here, so a request for
    // 0 bytes asks for 1.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Memory from the malloc above must go back through free, in the sized form too.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using TestSupport::Bytes;
using TestSupport::WriteZip;
using TestSupport::ZipEntry;
using Zeph::Update::ArchiveFile;
using Zeph::Update::ReadArchive;

// Returns the reader's message, or an empty string when the archive was read. Only
// std::runtime_error is caught, so a std::bad_alloc or std::length_error caused by a bad size
// escapes and fails the test.
std::string ReadError(const std::vector<u8>& archive) {
    try {
        ReadArchive(archive);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ReadArchive, ReadsStoredAndDeflatedFilesInDirectoryOrder) {
    const std::vector<u8> text = Bytes(std::string(5000, 'z') + "tail");
    // Four entries give three files: the one whose name ends in a backslash is a folder and is
    // left out of the result.
    const auto archive = WriteZip({
        {.name = "zeph", .data = text},
        {.name = "licenses\\", .data = {}, .deflate = false},
        {.name = "licenses\\a.txt", .data = Bytes("stored"), .deflate = false},
        {.name = "empty", .data = {}, .deflate = false},
    });
    const std::vector<ArchiveFile> files = ReadArchive(archive);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].name, "zeph");
    EXPECT_EQ(files[0].data, text);
    EXPECT_EQ(files[1].name, "licenses/a.txt") << "backslashes become slashes";
    EXPECT_EQ(files[1].data, Bytes("stored"));
    EXPECT_EQ(files[2].name, "empty");
    EXPECT_TRUE(files[2].data.empty());
}

TEST(ReadArchive, RefusesEveryLieItCanSee) {
    const std::vector<u8> data = Bytes("0123456789abcdef0123456789abcdef");
    const std::vector<u8> deflated = TestSupport::RawDeflate(data);
    const auto size = static_cast<u32>(data.size());
    // An archive without entries is just the 22-byte end record, which is why 21 bytes in the
    // table below can never be enough.
    std::vector<u8> end_only = WriteZip({});
    std::vector<u8> bad_local = WriteZip({{.name = "f", .data = data}});
    bad_local[0] = 'X';
    std::vector<u8> far_directory = WriteZip({{.name = "f", .data = data}});
    // The end record closes with a 4-byte directory offset and a 2-byte comment length, so the
    // sixth byte from the end is the offset's lowest. 0xFF there makes the offset at least 255,
    // more than this small archive holds.
    far_directory[far_directory.size() - 6] = 0xFF; // directory offset beyond the end
    // A ZIP comment length has 16 bits, so 65,535 is the longest comment and the end record starts
    // at most 65,557 bytes before the end. One more byte puts it out of reach.
    std::vector<u8> long_comment = WriteZip({{.name = "f", .data = data}}, 65'535);
    std::vector<u8> too_far = WriteZip({{.name = "f", .data = data}}, 65'536);
    struct Case {
        const char* name;
        std::vector<u8> archive;
        std::string error; // empty: read
    } cases[] = {
        {"21 bytes", std::vector<u8>(21, 0), "The update ZIP is damaged."},
        {"the bare end record", end_only, ""},
        {"the longest comment", long_comment, ""},
        {"the end record one byte too far back", too_far, "The update ZIP is damaged."},
        {"a local header without its signature", bad_local, "The update ZIP is damaged."},
        {"a directory beyond the end", far_directory, "The update ZIP is damaged."},
        {"deflate one byte longer than declared", WriteZip({{.name = "f", .data = data, .uncompressed_size = size - 1}}),
         "The update ZIP is damaged: f"},
        {"deflate one byte shorter than declared", WriteZip({{.name = "f", .data = data, .uncompressed_size = size + 1}}),
         "The update ZIP is damaged: f"},
        {"a truncated deflate stream",
         WriteZip({{.name = "f", .data = data, .payload = std::vector<u8>(deflated.begin(), deflated.end() - 2)}}),
         "The update ZIP is damaged: f"},
        {"stored sizes differ", WriteZip({{.name = "f", .data = data, .deflate = false, .uncompressed_size = size - 1}}),
         "The update ZIP is damaged: f"},
        {"stored sizes differ at size 0", WriteZip({{.name = "f", .data = data, .deflate = false, .uncompressed_size = 0}}),
         "The update ZIP is damaged: f"},
        {"a wrong CRC", WriteZip({{.name = "f", .data = data, .crc = 1}}), "The update ZIP is damaged: f"},
        {"deflated size 0 with CRC 0 ignores its bytes",
         WriteZip({{.name = "f", .data = {}, .crc = 0, .payload = Bytes("junk")}}), ""},
        {"the encrypted bit on a stored file", WriteZip({{.name = "f", .data = data, .deflate = false, .flags = 1}}),
         "Unsupported file in the update ZIP: f"},
        {"another method", WriteZip({{.name = "f", .data = data, .method = 12}}),
         "Unsupported file in the update ZIP: f"},
    };
    // Messages are compared whole: damage to the archive's structure names no file, while damage
    // or an unsupported feature in one entry ends with that entry's name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadError(c.archive), c.error);
    }
}

TEST(ReadArchive, CapsTheUnpackedTotalAt256MiB) {
    // Two files of this size reach the limit exactly: 134,217,728 twice is 268,435,456 bytes, and
    // that must still be read. With one more byte in the second file the total is over, and the
    // error names c, not b, so the sum is kept across files.
    const std::vector<u8> half(Zeph::Update::kMaxUnpackedTotal / 2, 0);
    // Zeros pack very small, so the archives stay short although they unpack to the full limit.
    const std::vector<u8> packed = TestSupport::RawDeflate(half, 1);
    std::vector<u8> more = half;
    more.push_back(0);
    const std::vector<u8> packed_more = TestSupport::RawDeflate(more, 1);
    const auto at_limit = WriteZip({{.name = "b", .data = half, .payload = packed}, {.name = "c", .data = half, .payload = packed}});
    EXPECT_EQ(ReadError(at_limit), "");
    const auto over = WriteZip({{.name = "b", .data = half, .payload = packed}, {.name = "c", .data = more, .payload = packed_more}});
    EXPECT_EQ(ReadError(over), "Unsupported file in the update ZIP: c");
}

TEST(ReadArchive, ASmallStreamClaimingAHugeSizeAllocatesNothingOfThatSize) {
    const std::vector<u8> data(1000, 'a');
    // The claim of 200,000,000 bytes is under the cap on the total, so the cap cannot be what
    // refuses it; the stream has to run out after 1000 bytes.
    const auto archive = WriteZip({{.name = "zeph", .data = data, .uncompressed_size = 200'000'000}});
    g_largest = 0;
    // Watching starts only once the archive is built and stops before the checks, so the recorded
    // maximum covers the read and not the test's own work.
    g_watch = true;
    const std::string error = ReadError(archive);
    g_watch = false;
    EXPECT_EQ(error, "The update ZIP is damaged: zeph");
    if (kAllocationsWatched) {
        // The bound leaves room for working buffers yet is 200 times below the claimed size.
        EXPECT_LT(g_largest.load(), 1'000'000u);
    }
}

} // namespace
