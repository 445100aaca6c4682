// Checked access to guest-supplied pointers: bad bytes give a failed result and the thread goes on.
#include "orbis/core/memory/guest_access.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "orbis/core/signals/signal_chain.h"

namespace {

constexpr std::size_t kPage = 4096;

// Four host pages: read-write, read-write, read-only, inaccessible.
struct Fixture {
    char* base = nullptr;
    Fixture() {
        void* p = mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        base = static_cast<char*>(p);
        // Filled while the pages are still writable. No byte is zero, so a string read from here
        // runs on until it meets the closed page.
        std::memset(base, 'a', 3 * kPage);
        mprotect(base + 2 * kPage, kPage, PROT_READ);
        mprotect(base + 3 * kPage, kPage, PROT_NONE);
        // One test builds two fixtures, so installing again must succeed as well.
        EXPECT_TRUE(Core::InstallGuestAccess());
    }
    ~Fixture() { munmap(base, 4 * kPage); }
    char* ReadOnly() const { return base + 2 * kPage; }
    char* NoAccess() const { return base + 3 * kPage; }
};

// Three kinds of address that no guest mapping covers: the upper canonical half, a non-canonical
// one, whose bit 47 is set while the bits above are clear, and the last page of the lower half. On
// x86-64 a non-canonical access raises a general protection fault, which reports no usable fault
// address, unlike a page fault.
const auto kHostHalf = reinterpret_cast<char*>(0xffff800000001000ull);
const auto kNonCanonical = reinterpret_cast<char*>(0x0000900000000000ull);
const auto kJustBelowHostHalf = reinterpret_cast<char*>(0x7ffffffff000ull);

TEST(GuestAccess, ProbesAnswerForEveryByteOfTheRange) {
    Fixture f;
    // One bad byte decides the answer for the whole range. Page 1 with kPage + 1 bytes ends on the
    // first byte of the read-only page, so it can be read but not written. A size of zero touches
    // nothing and succeeds at any address, while the wrapping case has an end below its start and
    // must be refused.
    struct Case {
        const char* what;
        char* p;
        std::size_t n;
        bool readable;
        bool writable;
    } cases[] = {
        {"one byte", f.base, 1, true, true},
        {"two writable pages", f.base, 2 * kPage, true, true},
        {"into the read-only page", f.base + kPage, kPage + 1, true, false},
        {"read-only page", f.ReadOnly(), kPage, true, false},
        {"last read-only byte into the closed page", f.ReadOnly() + kPage - 1, 2, false, false},
        {"closed page", f.NoAccess(), 1, false, false},
        {"whole fixture", f.base, 4 * kPage, false, false},
        {"nothing at a closed page", f.NoAccess(), 0, true, true},
        {"nothing at a host-half address", kHostHalf, 0, true, true},
        {"null", nullptr, 8, false, false},
        {"host half", kHostHalf, 8, false, false},
        {"non-canonical", kNonCanonical, 8, false, false},
        {"running into the host half", kJustBelowHostHalf, 2 * kPage, false, false},
        {"wrapping around", f.base, ~std::size_t{0} - 16, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Core::GuestReadable(c.p, c.n), c.readable) << c.what;
        EXPECT_EQ(Core::GuestWritable(c.p, c.n), c.writable) << c.what;
    }
    // The write probe leaves the contents as they were.
    EXPECT_EQ(f.base[0], 'a');
    EXPECT_EQ(f.base[2 * kPage - 1], 'a');
}

// The record forms touch in line through the fix-up table, not through the routines.
TEST(GuestAccess, RecordProbesAnswerForTheWholeRecord) {
    Fixture f;
    // 24 bytes, so a record starting 8 bytes before a page edge has 8 bytes on one page and 16 on
    // the next. Probing its first word alone would miss the second page.
    struct Record {
        char bytes[24];
    };
    struct Case {
        const char* what;
        char* p;
        bool readable;
        bool writable;
    } cases[] = {
        {"writable", f.base + 8, true, true},
        {"across two writable pages", f.base + kPage - 8, true, true},
        {"running into the read-only page", f.base + 2 * kPage - 8, true, false},
        {"read-only", f.ReadOnly() + 8, true, false},
        {"running into the closed page", f.NoAccess() - 8, false, false},
        {"closed page", f.NoAccess(), false, false},
        {"null", nullptr, false, false},
        {"host half", kHostHalf, false, false},
        {"non-canonical", kNonCanonical, false, false},
        {"last bytes before the host half", kJustBelowHostHalf + kPage - 8, false, false},
    };
    for (const Case& c : cases) {
        auto* record = reinterpret_cast<Record*>(c.p);
        EXPECT_EQ(Core::GuestReadable(static_cast<const Record*>(record)), c.readable) << c.what;
        EXPECT_EQ(Core::GuestWritable(record), c.writable) << c.what;
        // Null is not reported as bad here, although GuestWritable refuses it, so a caller can
        // tell an omitted output pointer from an unusable one.
        EXPECT_EQ(Core::BadGuestOut(record), c.p != nullptr && !c.writable) << c.what;
        // The word is the record's first eight bytes.
        const bool word_readable = c.readable || c.p == f.NoAccess() - 8;
        // Eight bytes before the closed page the word still fits in readable memory while the
        // record does not, so the two answers differ in that case.
        std::uint64_t word = 0;
        EXPECT_EQ(Core::LoadGuestWord(reinterpret_cast<const std::uint64_t*>(c.p), &word), word_readable) << c.what;
    }
    std::uint64_t word = 0;
    ASSERT_TRUE(Core::LoadGuestWord(reinterpret_cast<const std::uint64_t*>(f.base), &word));
    // Eight bytes of 'a', each 0x61.
    EXPECT_EQ(word, 0x6161616161616161ull);
    // A record that wraps around the top of the address space.
    EXPECT_FALSE(Core::GuestReadable(reinterpret_cast<const std::uint64_t*>(~std::uint64_t{0} - 3)));
    EXPECT_EQ(f.base[2 * kPage - 8], 'a');
}

TEST(GuestAccess, CopiesStopAtTheFirstBadByte) {
    Fixture f;
    char local[256];
    char out[256];
    // Differs from the fixture's 'a', so the checks at the end can tell which guest bytes were
    // written.
    std::memset(out, 'z', sizeof(out));
    struct Case {
        const char* what;
        bool to_guest;
        char* guest;
        std::size_t n;
        bool ok;
    } cases[] = {
        {"small record in", false, f.base + 3, 24, true},
        {"large block in", false, f.base + 5, 200, true},
        {"across the read-only page in", false, f.ReadOnly() - 8, 16, true},
        {"into the closed page in", false, f.NoAccess() - 4, 8, false},
        {"large block into the closed page in", false, f.NoAccess() - 100, 200, false},
        {"small record out", true, f.base + 1, 17, true},
        {"into the read-only page out", true, f.ReadOnly() - 4, 8, false},
        {"large block into the read-only page out", true, f.ReadOnly() - 100, 200, false},
        {"host half out", true, kHostHalf, 8, false},
        {"non-canonical in", false, kNonCanonical, 8, false},
    };
    // The copies out change the fixture as they run; the checks after the loop depend on their
    // combined effect.
    for (const Case& c : cases) {
        const bool ok = c.to_guest ? Core::CopyToGuest(c.guest, out, c.n) : Core::CopyFromGuest(local, c.guest, c.n);
        EXPECT_EQ(ok, c.ok) << c.what;
    }
    // The 17 bytes written from offset 1 end at offset 17, so offset 18 must be unchanged.
    EXPECT_EQ(f.base[1], 'z');
    EXPECT_EQ(f.base[18], 'a');
    // A copy that failed on its last bytes moved the ones before them.
    EXPECT_EQ(f.ReadOnly()[-1], 'z');
}

TEST(GuestAccess, StringsAreReadUpToTheirTerminatorOrTheLimit) {
    Fixture f;
    std::memcpy(f.base, "path", 5);
    // A name that ends on the last readable byte, and one that runs on into the closed page.
    char* const ends_at_edge = f.NoAccess() - 4;
    // The page is opened just long enough to place the three letters and the terminator in its
    // last four bytes.
    mprotect(f.ReadOnly(), kPage, PROT_READ | PROT_WRITE);
    std::memcpy(ends_at_edge, "abc", 4);
    mprotect(f.ReadOnly(), kPage, PROT_READ);
    // A second fixture is needed because the first now has a terminator at its edge; here the 'a'
    // bytes run right up to the closed page.
    Fixture g;
    char* const runs_on = g.NoAccess() - 3;
    struct Case {
        const char* what;
        const char* s;
        std::size_t max;
        std::int64_t length;
    } cases[] = {
        {"terminated", f.base, 1024, 4},
        {"limit before the terminator", f.base, 3, 3},
        {"limit on the terminator", f.base, 4, 4},
        {"no limit", f.base, 0, 0},
        {"terminator on the last readable byte", ends_at_edge, 1024, 3},
        {"running into the closed page", runs_on, 1024, -1},
        {"limit before the closed page", runs_on, 3, 3},
        {"null", nullptr, 16, -1},
        {"host half", kHostHalf, 16, -1},
        {"non-canonical", kNonCanonical, 16, -1},
        {"limit past the host half", kJustBelowHostHalf, 1ull << 50, -1},
    };
    // The result is the number of bytes before the terminator, or the limit if that comes first,
    // and -1 if a bad byte is met before either. For runs_on, three bytes are readable: a limit of
    // 3 gives 3, while 1024 reaches the closed page and gives -1.
    for (const Case& c : cases) {
        EXPECT_EQ(Core::GuestStringLength(c.s, c.max), c.length) << c.what;
    }
    // Here the limit has to cover the terminator too: "path" needs 5 bytes, so 4 fails, although
    // GuestStringLength accepts a limit of 4.
    EXPECT_TRUE(Core::GuestStringReadable(f.base, 5));
    EXPECT_FALSE(Core::GuestStringReadable(f.base, 4));
}

// A page guarded by an earlier handler (change tracking does this) is resolved there first: the
// probe sees it writable, not faulting.
char* g_guarded = nullptr;
// Returning true means the fault is dealt with and the access is tried again, which succeeds
// because the page has been opened first. Returning false leaves the fault to the next handler, as
// it must for addresses outside the guarded page.
bool UnguardOnce(int sig, siginfo_t* info, ucontext_t*) {
    char* at = static_cast<char*>(info->si_addr);
    if (sig != SIGSEGV || g_guarded == nullptr || at < g_guarded || at >= g_guarded + kPage) {
        return false;
    }
    mprotect(g_guarded, kPage, PROT_READ | PROT_WRITE);
    return true;
}

TEST(GuestAccess, EarlierHandlersTakeTheirFaultsFirst) {
    Fixture f;
    g_guarded = f.ReadOnly();
    // The fixture has already installed the guest access handler, so this one has to be placed in
    // front of it to see the fault first.
    ASSERT_TRUE(Core::Signals::AddHandler(&UnguardOnce, Core::Signals::Position::First));
    EXPECT_TRUE(Core::GuestWritable(f.ReadOnly(), 16));
    // The closed page is outside the guarded one, so the handler declines and the probe still
    // reports failure.
    EXPECT_FALSE(Core::GuestWritable(f.NoAccess(), 16));
    // Removed before the fixture unmaps the page, so that no later fault reaches a handler with a
    // stale address.
    Core::Signals::RemoveHandler(&UnguardOnce);
    g_guarded = nullptr;
}

TEST(GuestAccess, FileViewsPastTheirEndFailInsteadOfRaisingBusErrors) {
    char name[] = "/tmp/zeph-guest-access-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // The name goes at once, while the file itself lasts as long as the descriptor or the mapping
    // refers to it.
    unlink(name);
    ASSERT_EQ(ftruncate(fd, kPage), 0);
    // The view is two pages long but the file has one. Touching the second page raises SIGBUS, not
    // SIGSEGV, so the probes must recover from both signals.
    void* p = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    ASSERT_TRUE(Core::InstallGuestAccess());
    char* view = static_cast<char*>(p);
    EXPECT_TRUE(Core::GuestReadable(view, kPage));
    // One byte past the file's page is enough to fail the whole range.
    EXPECT_FALSE(Core::GuestReadable(view, kPage + 1));
    EXPECT_FALSE(Core::GuestWritable(view + kPage, 1));
    munmap(p, 2 * kPage);
}

} // namespace
