// FILE streams over the kernel's file calls, reached through their registered entries. The test
// plays the part of the game's own C library where it must: it reads and writes the record at
// the platform's offsets and puts the bytes to write into the buffer before fflush.
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "orbis/common/errno.h"
#include "orbis/core/file_sys/devices.h"
#include "orbis/core/file_sys/fs.h"
#include "orbis/core/file_sys/handle_table.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/internals/kernel/fs/file_system.h"
#include "orbis/internals/libc_internal/libc_internal.h"
#include "support/log_capture.h"
#include "support/registered_entry.h"
#include "support/temp_dir.h"

namespace {

namespace Libc = Libraries::LibcInternal;
using File = void;

// The platform's FILE fields the tests look at.
u16& Mode(File* f) { return *reinterpret_cast<u16*>(static_cast<u8*>(f) + 0); }
// The slot number is one byte, so 255 is the highest it can hold;
// TheTableHoldsTwoHundredFiftyOneStreams reaches that value.
u8 Index(File* f) { return static_cast<u8*>(f)[2]; }
s32 Descriptor(File* f) { return *reinterpret_cast<s32*>(static_cast<u8*>(f) + 4); }
// Returns a reference, so a test can both inspect a pointer in the record and replace it, as Write
// does.
u8*& Pointer(File* f, int offset) { return *reinterpret_cast<u8**>(static_cast<u8*>(f) + offset); }
u64 LockWord(File* f) { return *reinterpret_cast<u64*>(static_cast<u8*>(f) + 128); }
// Byte offsets for Pointer. Offset 32, used as a bare number further down, is where the bytes
// buffered for reading end.
constexpr int kBufferStart = 8, kBufferEnd = 16, kNext = 24, kWriteEnd = 40;
// Bits of the word that Mode returns. Its two lowest bits hold the access: 1 for reading, 2 for
// writing, 3 for both.
constexpr u16 kEof = 0x100, kError = 0x200, kLastWrite = 0x2000;

// Gives each test its own mount table, handle table and temporary host directory, then looks up
// the stream functions by name, so a test calls what was registered and not a C++ function
// directly.
class Streams : public ::testing::Test {
protected:
    void SetUp() override {
        // The tables are global, so fresh ones keep mounts and descriptors of an earlier test from
        // showing up in this one.
        Core::FileSys::CreateMountTableForTest();
        Core::FileSys::CreateHandleTableForTest();
        // Descriptors 0 to 2 are the standard streams, which are never closed.
        auto& handles = Core::FileSys::GetHandleTable();
        handles.CreateStdHandle("/dev/stdin", std::make_unique<Core::Devices::Logger>("stdin", false));
        handles.CreateStdHandle("/dev/stdout", std::make_unique<Core::Devices::Logger>("stdout", false));
        handles.CreateStdHandle("/dev/stderr", std::make_unique<Core::Devices::Logger>("stderr", true));
        // Thirty bytes, 26 letters and 4 digits, is not a multiple of four, which gives the
        // item-count test a partial last item.
        tmp_.Write("game/thirty.bin", std::string("abcdefghijklmnopqrstuvwxyz0123"));
        tmp_.Write("game/digits.txt", "0123456789");
        // An empty file is enough to make the save directory exist on the host before it is
        // mounted below.
        tmp_.Write("save/.keep", "");
        // The last argument marks the mount read-only: /app0 must refuse a stream for writing,
        // while /save accepts one.
        Core::FileSys::GetMountTable().Mount(tmp_.path() / "game", "/app0", true);
        Core::FileSys::GetMountTable().Mount(tmp_.path() / "save", "/save", false);
        Core::Loader::SymbolsResolver* r = &resolver_;
        Libc::RegisterUnlessSupplied(r, tmp_.path() / "sys_modules");
        fopen_ = Entry<File*(const char*, const char*)>("fopen");
        fread_ = Entry<u64(void*, u64, u64, File*)>("fread");
        fseek_ = Entry<s32(File*, s64, s32)>("fseek");
        fflush_ = Entry<s32(File*)>("fflush");
        fclose_ = Entry<s32(File*)>("fclose");
    }
    // Runs before the members are destroyed, so the mounts into the temporary directory are gone
    // by the time tmp_ goes away.
    void TearDown() override {
        Core::FileSys::CreateMountTableForTest();
        Core::FileSys::CreateHandleTableForTest();
    }

    // F is the plain function type, and the caller must spell it exactly, since the lookup goes by
    // name. The check is EXPECT and not ASSERT because ASSERT needs a function returning void; a
    // missing entry is therefore reported and handed back as null.
    template <typename F>
    F* Entry(const char* name) {
        F* entry = TestSupport::RegisteredEntry<F>(resolver_, name, "libSceLibcInternal", "libSceLibcInternal");
        EXPECT_NE(entry, nullptr) << name;
        return entry;
    }

    // What the game's C library does to write: its bytes into a buffer of its own, then fflush.
    s32 Write(File* f, std::vector<u8>& buffer, const std::string& bytes) {
        // The record keeps raw pointers into this vector, so the caller must keep it alive while
        // the stream may use it. The pointers are set only after assign and resize, because either
        // can move the storage.
        buffer.assign(bytes.begin(), bytes.end());
        // The 16 spare bytes separate the end of the data from the end of the buffer. For "tail"
        // the buffer is 20 bytes long and kNext stands at 4, so a flush that wrote the whole
        // buffer would add 16 zero bytes to the file.
        buffer.resize(bytes.size() + 16);
        Pointer(f, kBufferStart) = buffer.data();
        Pointer(f, kBufferEnd) = buffer.data() + buffer.size();
        Pointer(f, kNext) = buffer.data() + bytes.size();
        Pointer(f, kWriteEnd) = buffer.data() + buffer.size();
        // Marks the buffer as holding output; a flush that succeeds clears the bit again.
        Mode(f) |= kLastWrite;
        return fflush_(f);
    }

    // With items of one byte the returned count is a byte count, so the string shrinks to what was
    // really read: asking for 5 bytes at position 8 of the digits gives "89".
    std::string Read(File* f, u64 count) {
        std::string out(count, '\0');
        out.resize(fread_(out.data(), 1, count, f));
        return out;
    }

    // Reads through the host's file system, past the stream and its buffer, so it shows what has
    // really reached the file.
    std::string HostFile(const char* relative) { return TestSupport::TempDir::Read(tmp_.path() / relative); }

    TestSupport::TempDir tmp_;
    Core::Loader::SymbolsResolver resolver_;
    File* (*fopen_)(const char*, const char*) = nullptr;
    u64 (*fread_)(void*, u64, u64, File*) = nullptr;
    s32 (*fseek_)(File*, s64, s32) = nullptr;
    s32 (*fflush_)(File*) = nullptr;
    s32 (*fclose_)(File*) = nullptr;
};

TEST_F(Streams, OpenModesGiveTheirAccess) {
    struct ModeCase {
        const char* mode;
        u16 access; // mode & 3
    };
    // A plus adds the missing direction: "r" goes from 1 to 3, and "a" from 2 to 3. The b changes
    // nothing in the access.
    const ModeCase cases[] = {{"r", 1}, {"rb", 1}, {"r+", 3}, {"rb+", 3}, {"w", 2}, {"w+", 3}, {"a", 2}, {"ab+", 3}};
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.mode);
        // Written anew for each mode, because the "w" modes leave the file empty for the next
        // pass.
        tmp_.Write("save/m.txt", "0123456789");
        File* f = fopen_("/save/m.txt", c.mode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Mode(f) & 3, c.access);
        EXPECT_EQ(Mode(f) & 0x20, 0x20); // every accepted mode string marks the stream binary
        EXPECT_GE(Descriptor(f), 0);
        EXPECT_EQ(fclose_(f), 0);
        // "w" truncates; the others keep the bytes.
        EXPECT_EQ(HostFile("save/m.txt"), c.mode[0] == 'w' ? "" : "0123456789");
    }
    // Cleared first, so that the EINVAL read below can only come from this call.
    Libraries::Kernel::GuestErrno = 0;
    EXPECT_EQ(fopen_("/save/m.txt", "x"), nullptr);
    EXPECT_EQ(Libraries::Kernel::GuestErrno, Libraries::Kernel::POSIX_EINVAL);
    // A read-only game mount refuses a stream for writing.
    EXPECT_EQ(fopen_("/app0/digits.txt", "w"), nullptr);
    // The refusal has to come before any truncation, so the host file must still hold its ten
    // digits.
    EXPECT_EQ(HostFile("game/digits.txt"), "0123456789");
}

TEST_F(Streams, AMissingFileFailsAndGivesItsSlotBack) {
    TestSupport::LogCapture log(Common::Log::Level::Info);
    File* first = fopen_("/app0/digits.txt", "r");
    ASSERT_NE(first, nullptr);
    // With the first stream still open, the failing open would take the following slot. If it kept
    // that slot, the second stream would land one higher.
    const u8 next_slot = Index(first) + 1;
    EXPECT_EQ(fopen_("/app0/missing.txt", "r"), nullptr);
    EXPECT_EQ(Libraries::Kernel::GuestErrno, Libraries::Kernel::POSIX_ENOENT);
    EXPECT_TRUE(log.Contains("failed to open file /app0/missing.txt"));
    File* second = fopen_("/app0/digits.txt", "r");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Index(second), next_slot);
    // Each stream has its own lock named after its descriptor.
    char name[64];
    // The finished name has 26 characters, 18 up to and including "0x" and 8 digits, so the cut to
    // 31 below leaves it whole.
    std::snprintf(name, sizeof(name), "SceLibcI_FileFD:0x%08X", static_cast<u32>(Descriptor(second)));
    EXPECT_STREQ(Libc::LockNameForTest(LockWord(second)), std::string(name).substr(0, 31).c_str());
    EXPECT_EQ(fclose_(first), 0);
    EXPECT_EQ(fclose_(second), 0);
}

TEST_F(Streams, ReadsStopAtEndOfFileWithWholeItems) {
    File* f = fopen_("/app0/thirty.bin", "rb");
    ASSERT_NE(f, nullptr);
    char items[40] = {};
    // Thirty bytes make 7 whole items of 4 with 2 bytes over. The count leaves the partial item
    // out, yet its bytes are copied too, as the next check shows.
    EXPECT_EQ(fread_(items, 4, 10, f), 7u);
    EXPECT_EQ(std::string(items, 30), "abcdefghijklmnopqrstuvwxyz0123");
    EXPECT_TRUE(Mode(f) & kEof);
    EXPECT_EQ(fread_(items, 4, 10, f), 0u);
    // A count whose product with the size overflows reads what there is, not a wrapped amount.
    ASSERT_EQ(fseek_(f, 0, SEEK_SET), 0);
    // A successful seek clears the end-of-file bit; the reads that follow depend on it.
    EXPECT_FALSE(Mode(f) & kEof);
    // The count is 2^63 + 1, so twice that wraps round to 2 in 64 bits. A wrapped amount would
    // give 1 item, while the file holds 30 / 2 = 15.
    EXPECT_EQ(fread_(items, 2, ~u64{0} / 2 + 2, f), 15u);
    EXPECT_EQ(fread_(items, 0, 4, f), 0u);
    EXPECT_EQ(fread_(items, 4, 1, nullptr), 0u);
    EXPECT_EQ(fclose_(f), 0);
}

TEST_F(Streams, SeeksAccountForBufferedBytes) {
    File* f = fopen_("/app0/digits.txt", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Read(f, 3), "012");
    // Seven bytes are buffered; the relative seek counts from the stream's position, not the file's.
    EXPECT_EQ(fseek_(f, 0, SEEK_CUR), 0);
    EXPECT_EQ(Read(f, 2), "34");
    // The position is 5 after "34", so going back 2 lands on 3 and the next read starts with "3".
    EXPECT_EQ(fseek_(f, -2, SEEK_CUR), 0);
    EXPECT_EQ(Read(f, 3), "345");
    EXPECT_EQ(fseek_(f, 8, SEEK_SET), 0);
    EXPECT_EQ(Read(f, 5), "89");
    // Ten bytes less four is position 6. The read before this one ran into the end of the file,
    // and the seek must undo that.
    EXPECT_EQ(fseek_(f, -4, SEEK_END), 0);
    EXPECT_EQ(Read(f, 2), "67");
    Libraries::Kernel::GuestErrno = 0;
    // 3 is none of SEEK_SET, SEEK_CUR and SEEK_END, so the origin itself is refused.
    EXPECT_EQ(fseek_(f, 0, 3), -1);
    EXPECT_EQ(Libraries::Kernel::GuestErrno, Libraries::Kernel::POSIX_EINVAL);
    EXPECT_EQ(fseek_(nullptr, 0, SEEK_SET), -1);
    EXPECT_EQ(fclose_(f), 0);
}

TEST_F(Streams, WrittenBytesReadBackExactly) {
    // The fixed seed gives the same bytes on each run. Any byte value may occur, zero and newline
    // included, so text conversion or stopping at a zero would show up as a difference.
    std::mt19937 random(21);
    std::string data(200000, '\0');
    for (char& c : data) {
        c = static_cast<char>(random());
    }
    File* out = fopen_("/save/out.bin", "wb");
    ASSERT_NE(out, nullptr);
    std::vector<u8> buffer;
    // 7001 does not divide 200000: 28 full pieces are followed by one of 3972 bytes, which substr
    // cuts to size.
    for (std::size_t at = 0; at < data.size(); at += 7001) {
        ASSERT_EQ(Write(out, buffer, data.substr(at, 7001)), 0);
        EXPECT_FALSE(Mode(out) & kLastWrite);
        // A flush with nothing new writes nothing twice.
        ASSERT_EQ(fflush_(out), 0);
    }
    EXPECT_EQ(fclose_(out), 0);
    EXPECT_EQ(HostFile("save/out.bin"), data);

    File* in = fopen_("/save/out.bin", "rb");
    ASSERT_NE(in, nullptr);
    std::string back;
    for (;;) {
        // The read size differs from the write size, so the pieces do not line up. A short piece
        // ends the loop, and were the length an exact multiple, an empty piece would.
        const std::string piece = Read(in, 4093);
        back += piece;
        if (piece.size() < 4093) {
            break;
        }
    }
    EXPECT_EQ(back.size(), data.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 200000 bytes.
    EXPECT_TRUE(back == data);
    EXPECT_EQ(fclose_(in), 0);

    // Appending adds at the end.
    File* more = fopen_("/save/out.bin", "a");
    ASSERT_NE(more, nullptr);
    ASSERT_EQ(Write(more, buffer, "tail"), 0);
    EXPECT_EQ(fclose_(more), 0);
    EXPECT_EQ(HostFile("save/out.bin"), data + "tail");
}

TEST_F(Streams, FlushOfAllStreamsReportsAFailure) {
    File* good = fopen_("/save/good.txt", "w");
    File* bad = fopen_("/save/bad.txt", "w");
    ASSERT_NE(good, nullptr);
    ASSERT_NE(bad, nullptr);
    std::vector<u8> good_buffer, bad_buffer;
    // Buffered, not yet flushed.
    good_buffer.assign({'o', 'k'});
    // Only the start and next pointers and the write bit are set by hand here, since Write would
    // flush at once and this test needs two streams with output pending.
    Pointer(good, kBufferStart) = good_buffer.data();
    Pointer(good, kNext) = good_buffer.data() + 2;
    Mode(good) |= kLastWrite;
    bad_buffer.assign({'n', 'o'});
    Pointer(bad, kBufferStart) = bad_buffer.data();
    Pointer(bad, kNext) = bad_buffer.data() + 2;
    Mode(bad) |= kLastWrite;
    // The bad stream's descriptor is closed behind its back.
    ASSERT_EQ(Libraries::Kernel::posix_close(Descriptor(bad)), 0);

    // A null stream means all open streams. One failure makes the result -1 but must not stop the
    // others, so the good file is written in the same call.
    EXPECT_EQ(fflush_(nullptr), -1);
    EXPECT_EQ(HostFile("save/good.txt"), "ok");
    EXPECT_TRUE(Mode(bad) & kError);
    EXPECT_EQ(fflush_(nullptr), 0); // nothing left to write
    EXPECT_EQ(fclose_(good), 0);
    // The descriptor is already closed, so closing the stream fails too.
    EXPECT_EQ(fclose_(bad), -1);
}

TEST_F(Streams, ClosingWhatIsNotOpenFails) {
    EXPECT_EQ(fclose_(nullptr), -1);
    // A record taken from the table but never opened.
    auto* find = Entry<File*()>("_Fofind");
    // _Fofind hands out a record without a descriptor behind it, which is why fclose answers
    // EBADF.
    File* unopened = find();
    ASSERT_NE(unopened, nullptr);
    Libraries::Kernel::GuestErrno = 0;
    EXPECT_EQ(fclose_(unopened), -1);
    EXPECT_EQ(Libraries::Kernel::GuestErrno, Libraries::Kernel::POSIX_EBADF);
}

TEST_F(Streams, TheTableHoldsTwoHundredFiftyOneStreams) {
    std::vector<File*> open;
    for (int i = 0; i < 251; ++i) {
        File* f = fopen_("/app0/digits.txt", "r");
        ASSERT_NE(f, nullptr) << i;
        open.push_back(f);
    }
    // Slots 5 to 255 are handed out in order, and 255 - 5 + 1 gives the 251 streams.
    EXPECT_EQ(Index(open.front()), 5);
    EXPECT_EQ(Index(open.back()), 255);
    Libraries::Kernel::GuestErrno = 0;
    EXPECT_EQ(fopen_("/app0/digits.txt", "r"), nullptr);
    EXPECT_EQ(Libraries::Kernel::GuestErrno, Libraries::Kernel::POSIX_ENOMEM);
    for (File* f : open) {
        EXPECT_EQ(fclose_(f), 0);
    }
    File* again = fopen_("/app0/digits.txt", "r");
    ASSERT_NE(again, nullptr);
    // With all slots free again, the search starts from the lowest one, so slot 5 comes back
    // first.
    EXPECT_EQ(Index(again), 5);
    EXPECT_EQ(fclose_(again), 0);
}

TEST_F(Streams, RecordsOfTheGamesOwnAreReusedAndReleased) {
    auto* prep = Entry<File*(const char*, const char*, File*, s32, char, s32)>("_Foprep");
    auto* release = Entry<void(File*)>("_Fofree");
    auto* find = Entry<File*()>("_Fofind");
    auto* refill = Entry<s32(File*)>("_Frprep");
    auto* measure = Entry<u64(File*, const u8*, const u8*)>("_Nnl");
    auto* open = Entry<s32(const char*, u16, u8)>("_Fopen");

    // A descriptor opened with platform mode bits, handed to a stream without a path.
    const s32 fd = open("/app0/digits.txt", 0x1, 0);
    ASSERT_GE(fd, 0);
    File* f = find();
    ASSERT_NE(f, nullptr);
    // Given a record, _Foprep fills it in and returns that same pointer; with a null path it takes
    // the descriptor it is handed.
    ASSERT_EQ(prep(nullptr, "r", f, fd, 0, 0), f);
    EXPECT_EQ(Descriptor(f), fd);
    EXPECT_EQ(refill(f), 1);
    // The refill buffered the whole ten-byte file, so ten bytes lie between kNext and offset 32.
    // With the ends swapped the answer is 0 and not a huge unsigned difference.
    EXPECT_EQ(measure(f, Pointer(f, kNext), Pointer(f, 32)), 10u);
    EXPECT_EQ(measure(f, Pointer(f, 32), Pointer(f, kNext)), 0u);
    EXPECT_EQ(Read(f, 16), "0123456789");
    // The refill answers 1 when it has bytes to offer and 0 at the end of the file.
    EXPECT_EQ(refill(f), 0);
    EXPECT_EQ(fclose_(f), 0);
    EXPECT_EQ(prep(nullptr, "r", nullptr, -1, 0, 0), nullptr);
    EXPECT_EQ(Libraries::Kernel::GuestErrno, Libraries::Kernel::POSIX_ENOMEM);

    // Released without a close, its slot is free again.
    File* g = find();
    ASSERT_NE(g, nullptr);
    const u8 slot = Index(g);
    // g must not be used after this; only the slot number saved before is compared.
    release(g);
    File* h = find();
    EXPECT_EQ(Index(h), slot);
    release(h);
}

} // namespace
