// The library's registration and its functions other than streams and formatting, reached by
// name, library and module as the game's imports reach them.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

#include "orbis/common/errno.h"
#include "orbis/core/loader/symbols_resolver.h"
#include "orbis/internals/libc_internal/libc_internal.h"
#include "support/log_capture.h"
#include "support/registered_entry.h"
#include "support/temp_dir.h"

namespace {

namespace Libc = Libraries::LibcInternal;

// Gives each test its own resolver with the library registered in it. Tests fetch functions
// through Entry by their exported names, so they exercise what was registered rather than the host
// functions of the same name.
class Library : public ::testing::Test {
protected:
    // The temp dir has no sys_modules folder, so no copy of the library is found and registration
    // goes ahead.
    void SetUp() override { ASSERT_TRUE(Libc::RegisterUnlessSupplied(&resolver_, dir_.path() / "sys_modules")); }
    // The handler outlives the fixture, so it is reset here; otherwise one test's recorder would
    // still be called in the next.
    void TearDown() override { Libc::SetInvalidParameterHandler(nullptr); }

    template <typename F>
    F* Entry(const char* name, const char* library = "libSceLibcInternal") {
        F* entry = TestSupport::RegisteredEntry<F>(resolver_, name, library, "libSceLibcInternal");
        // A fatal assertion cannot be used in a function that returns a value, so a missing name
        // is reported here and the null pointer still goes back to the caller.
        EXPECT_NE(entry, nullptr) << name;
        return entry;
    }

    TestSupport::TempDir dir_;
    Core::Loader::SymbolsResolver resolver_;
};

TEST_F(Library, EveryFunctionIsRegisteredOnceUnderItsLibrary) {
    const char* names[] = {
        "sin", "sinf", "cos", "cosf", "sincos", "sincosf", "tan", "tanf", "asin", "asinf", "acos", "acosf",
        "atan", "atanf", "atan2", "atan2f", "exp", "expf", "exp2", "exp2f", "pow", "powf", "log", "logf",
        "log10", "log10f", "strcpy_s", "strcat_s", "strcmp", "strncmp", "strlen", "strncpy", "strncpy_s",
        "strcat", "strchr", "memcpy_s", "memcpy", "memset", "memcmp", "snprintf", "_Fofind", "_Foprep",
        "_Fopen", "_Fspos", "_Nnl", "_Frprep", "_Fofree", "_Lockfilelock", "_Unlockfilelock", "fopen", "fseek",
        "fread", "fflush", "fclose", "_Mtxinit", "_Mtxlock", "_Mtxunlock", "_Mtxdst"};
    for (const char* name : names) {
        EXPECT_NE(TestSupport::RegisteredAddress(resolver_, name, "libSceLibcInternal", "libSceLibcInternal"), 0u)
            << name;
    }
    // This one sits under a different library name but in the same module, so a lookup under
    // libSceLibcInternal would not cover it.
    EXPECT_NE(TestSupport::RegisteredAddress(resolver_, "sceLibcHeapGetTraceInfo", "libSceLibcInternalExt",
                                             "libSceLibcInternal"),
              0u);
    // Other functions of the platform library stay unresolved.
    EXPECT_EQ(TestSupport::RegisteredAddress(resolver_, "printf", "libSceLibcInternal", "libSceLibcInternal"), 0u);
}

// Uses no fixture, because the fixture's SetUp would already have registered the library. The file
// holds plain text, so it is its presence under that name that decides, and the refused resolver
// must stay empty.
TEST(LibraryChoice, TheGamesOwnCopyIsLoadedInstead) {
    TestSupport::TempDir dir;
    dir.Write("sys_modules/libSceLibcInternal.sprx", "module");
    Core::Loader::SymbolsResolver with_copy;
    EXPECT_FALSE(Libc::RegisterUnlessSupplied(&with_copy, dir.path() / "sys_modules"));
    EXPECT_EQ(TestSupport::RegisteredAddress(with_copy, "snprintf", "libSceLibcInternal", "libSceLibcInternal"), 0u);

    Core::Loader::SymbolsResolver without;
    const std::string log = TestSupport::CaptureLog([&] {
        EXPECT_TRUE(Libc::RegisterUnlessSupplied(&without, dir.path() / "elsewhere"));
    });
    EXPECT_NE(log.find("Can't Load libSceLibcInternal.sprx switching to HLE"), std::string::npos) << log;
}

TEST_F(Library, MathematicsIsTheHostsWithSincosStoringBoth) {
    // Starting from -1, a result that was not stored cannot pass for the expected 0 or 1.
    double s = -1, c = -1;
    Entry<void(double, double*, double*)>("sincos")(0.0, &s, &c);
    EXPECT_EQ(s, 0.0);
    EXPECT_EQ(c, 1.0);
    float sf = -1, cf = -1;
    Entry<void(float, float*, float*)>("sincosf")(0.0f, &sf, &cf);
    EXPECT_EQ(sf, 0.0f);
    EXPECT_EQ(cf, 1.0f);
    EXPECT_EQ(Entry<double(double, double)>("pow")(2.0, 10.0), 1024.0);
    EXPECT_EQ(Entry<float(float)>("exp2f")(3.0f), 8.0f);
    EXPECT_EQ(Entry<double(double)>("log10")(1000.0), 3.0);
    // A quarter of pi has no exact float, so this is compared with the host's own result, while
    // the values above are exact.
    EXPECT_EQ(Entry<float(float, float)>("atan2f")(1.0f, 1.0f), std::atan2(1.0f, 1.0f));
}

TEST_F(Library, PlainStringAndMemoryFunctions) {
    char buffer[16] = "ab";
    EXPECT_EQ(Entry<char*(char*, const char*)>("strcat")(buffer, "cd"), buffer);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(Entry<u64(const char*)>("strlen")(buffer), 4u);
    EXPECT_EQ(Entry<const char*(const char*, s32)>("strchr")(buffer, 'c'), buffer + 2);
    EXPECT_LT(Entry<s32(const char*, const char*)>("strcmp")("abc", "abd"), 0);
    EXPECT_EQ(Entry<s32(const char*, const char*, u64)>("strncmp")("abc", "abd", 2), 0);
    // The steps below build on one another: eight 'z', then "xyzzzzzz", whose first three bytes
    // equal "xyz", then the strncpy result.
    char copy[8];
    EXPECT_EQ(Entry<void*(void*, s32, u64)>("memset")(copy, 'z', sizeof(copy)), copy);
    EXPECT_EQ(Entry<void*(void*, const void*, u64)>("memcpy")(copy, "xy", 2), copy);
    EXPECT_EQ(Entry<s32(const void*, const void*, u64)>("memcmp")(copy, "xyz", 3), 0);
    EXPECT_EQ(Entry<char*(char*, const char*, u64)>("strncpy")(copy, "q", 3), copy);
    // strncpy pads with zeros up to its count of 3 and no further: 'q', two NULs, and the five
    // remaining 'z'.
    EXPECT_EQ(std::memcmp(copy, "q\0\0zzzzz", 8), 0);
}

// What the invalid-parameter handler last received, and how often it ran since the last reset.
struct Violation {
    std::string function;
    s32 code = 0;
    int calls = 0;
};
Violation g_violation;

// A free function has no test object to write to, hence the global. Counting the calls lets a test
// tell one report from none or several.
void RecordViolation(const char* function, s32 code) {
    g_violation.function = function;
    g_violation.code = code;
    ++g_violation.calls;
}

// Runs a table of good and bad calls, checking the return code, the handler's report, both errno
// values and the bytes of the destination. A refused call with a usable destination leaves an
// empty string in it; with size 0 or a null destination nothing is written.
TEST_F(Library, BoundsCheckedCopiesRefuseBadSizesWithoutOverrunning) {
    using Copy = s32(char*, u64, const char*);
    using CopyN = s32(char*, u64, const char*, u64);
    using MemCopy = s32(void*, u64, const void*, u64);
    Copy* strcpy_s = Entry<Copy>("strcpy_s");
    Copy* strcat_s = Entry<Copy>("strcat_s");
    CopyN* strncpy_s = Entry<CopyN>("strncpy_s");
    MemCopy* memcpy_s = Entry<MemCopy>("memcpy_s");
    Libc::SetInvalidParameterHandler(&RecordViolation);

    // dest holds `start` in a buffer of 16 bytes filled with '#'; size is what the call claims.
    struct BoundsCase {
        const char* what;
        const char* start;
        u64 size;
        bool null_dest;
        bool null_src;
        s32 code; // 0 success, else 22 or 34 through the invalid-parameter path
        const char* after; // dest's text afterwards (null: untouched)
    };
    const char* src = "hello";
    // The limits count the terminator: "hello" needs 6 bytes, so 6 passes and 5 gives 34. Appended
    // to "ab" it needs 2 + 5 + 1 = 8, so 7 gives 34. At size 2 no terminator of "ab" lies within
    // the claimed size, which is a bad argument, 22, rather than a lack of room.
    const BoundsCase cases[] = {
        {"strcpy_s", "", 8, false, false, 0, "hello"},
        {"strcpy_s", "", 6, false, false, 0, "hello"},
        {"strcpy_s", "old", 5, false, false, 34, ""},
        {"strcpy_s", "old", 0, false, false, 22, nullptr},
        {"strcpy_s", "old", 8, true, false, 22, nullptr},
        {"strcpy_s", "old", 8, false, true, 22, ""},
        // The largest size is a destination of unknown length, not a bad size.
        {"strcpy_s", "old", ~u64{0}, false, false, 0, "hello"},
        {"strcpy_s", "old", u64{1} << 63, false, false, 0, "hello"},
        {"strcat_s", "ab", 8, false, false, 0, "abhello"},
        {"strcat_s", "ab", 7, false, false, 34, ""},
        {"strcat_s", "ab", 2, false, false, 22, ""},
        {"strcat_s", "ab", 0, false, false, 22, nullptr},
        {"strcat_s", "ab", 8, false, true, 22, ""},
        {"strcat_s", "ab", ~u64{0}, false, false, 0, "abhello"},
        {"strncpy_s", "", 8, false, false, 0, "hel"},
        {"strncpy_s", "old", 3, false, false, 34, ""},
        {"strncpy_s", "old", 0, false, false, 22, nullptr},
        {"strncpy_s", "old", 8, false, true, 22, ""},
        {"strncpy_s", "old", ~u64{0}, false, false, 0, "hel"},
    };
    for (const BoundsCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " start '" << c.start << "' size " << c.size);
        char dest[16];
        std::memset(dest, '#', sizeof(dest));
        // Copies the terminator too, so "old" takes 4 bytes and the other 12 stay '#', where a
        // stray write shows.
        std::memcpy(dest, c.start, std::strlen(c.start) + 1);
        char before[16];
        std::memcpy(before, dest, sizeof(dest));
        // Reset for each case, so that a report or error code left by the previous one cannot
        // satisfy the checks.
        g_violation = {};
        errno = 0;
        Libraries::Kernel::GuestErrno = 0;
        char* d = c.null_dest ? nullptr : dest;
        const char* s = c.null_src ? nullptr : src;
        s32 result;
        if (std::string(c.what) == "strcpy_s") {
            result = strcpy_s(d, c.size, s);
        } else if (std::string(c.what) == "strcat_s") {
            result = strcat_s(d, c.size, s);
        } else {
            // A count of 3 cuts "hello" to "hel", which needs 4 bytes with its terminator; that is
            // why size 3 is refused with 34.
            result = strncpy_s(d, c.size, s, 3);
        }
        EXPECT_EQ(result, c.code);
        if (c.code != 0) {
            EXPECT_EQ(g_violation.calls, 1);
            EXPECT_EQ(g_violation.function, c.what);
            EXPECT_EQ(g_violation.code, c.code);
            // The code also goes to the host's errno, while the guest's own variable keeps the 0
            // set above.
            EXPECT_EQ(errno, c.code);
            EXPECT_EQ(Libraries::Kernel::GuestErrno, 0) << "the guest's errno is not the C runtime's";
        } else {
            EXPECT_EQ(g_violation.calls, 0);
        }
        if (c.after == nullptr) {
            EXPECT_EQ(std::memcmp(dest, before, sizeof(dest)), 0);
        } else {
            EXPECT_STREQ(dest, c.after);
        }
        // Nothing at or past the claimed size changes.
        const u64 limit = c.size < sizeof(dest) ? c.size : sizeof(dest);
        for (u64 at = limit; at < sizeof(dest); ++at) {
            ASSERT_EQ(dest[at], before[at]) << "byte " << at;
        }
    }

    // memcpy_s: a size too small clears what it has and reports ERANGE; a null source EINVAL.
    char dest[8];
    std::memset(dest, '#', sizeof(dest));
    g_violation = {};
    // Eight bytes are asked for and four claimed: the claimed four are zeroed, no part of the
    // source is copied, and the last four stay '#'.
    EXPECT_EQ(memcpy_s(dest, 4, "abcdefgh", 8), 34);
    EXPECT_EQ(std::memcmp(dest, "\0\0\0\0####", 8), 0);
    EXPECT_EQ(g_violation.code, 34);
    std::memset(dest, '#', sizeof(dest));
    // The count of 2 would fit, yet all 4 claimed bytes are cleared, not just 2.
    EXPECT_EQ(memcpy_s(dest, 4, nullptr, 2), 22);
    EXPECT_EQ(std::memcmp(dest, "\0\0\0\0####", 8), 0);
    EXPECT_EQ(memcpy_s(nullptr, 4, "ab", 2), 22);
    g_violation = {};
    // Copying zero bytes succeeds even with null pointers and size 0, and the handler is not
    // called.
    EXPECT_EQ(memcpy_s(nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(g_violation.calls, 0);
    EXPECT_EQ(memcpy_s(dest, 8, "abc", 3), 0);
    EXPECT_EQ(std::memcmp(dest, "abc", 3), 0);
    // Sizes this large are accepted as unknown. Treating them as an error would mean clearing the
    // claimed size, far past the 8 bytes of dest.
    for (const u64 size : {~u64{0}, u64{1} << 63}) {
        std::memset(dest, '#', sizeof(dest));
        EXPECT_EQ(memcpy_s(dest, size, "abcd", 4), 0) << size;
        EXPECT_EQ(std::memcmp(dest, "abcd####", 8), 0) << size;
    }
}

TEST_F(Library, SnprintfWithoutABufferOnlyCounts) {
    auto* snprintf = Entry<s32(char*, u64, const char*, ...)>("snprintf");
    // The size of 16 does not matter without a buffer: nothing is stored, and the result is the
    // length of "42-x".
    EXPECT_EQ(snprintf(nullptr, 16, "%d-%s", 42, "x"), 4);
    char buffer[4] = {'#', '#', '#', '#'};
    // A null format yields an empty string: the result is 0 and the terminator is still stored.
    EXPECT_EQ(snprintf(buffer, sizeof(buffer), nullptr), 0);
    EXPECT_EQ(buffer[0], '\0');
}

// The call fills a 32-byte record from byte 12 on: a 4-byte zero, then two 8-byte pointers at 16
// and 24. The pointers must differ, and each must lead to a readable zero. The 0xAB filling shows
// that the first 12 bytes are left to the caller.
TEST_F(Library, HeapTraceInfoLeavesTheHeaderAlone) {
    u8 info[32];
    std::memset(info, 0xAB, sizeof(info));
    EXPECT_EQ(Entry<s32(void*)>("sceLibcHeapGetTraceInfo", "libSceLibcInternalExt")(info), 0);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(info[i], 0xAB) << i;
    }
    u32 zero;
    u64 a, b;
    std::memcpy(&zero, info + 12, 4);
    std::memcpy(&a, info + 16, 8);
    std::memcpy(&b, info + 24, 8);
    EXPECT_EQ(zero, 0u);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(*reinterpret_cast<const u64*>(a), 0u);
    EXPECT_EQ(*reinterpret_cast<const u64*>(b), 0u);
}

// Follows a lock word through its life: set up, locked, destroyed, and used without setup. Each
// call returns 0 when it succeeds and 1 when it refuses.
TEST_F(Library, LocksAreRecursiveNamedAndRefuseMisuse) {
    auto* init = Entry<s32(u64*, const char*)>("_Mtxinit");
    auto* lock = Entry<s32(u64*)>("_Mtxlock");
    auto* unlock = Entry<s32(u64*)>("_Mtxunlock");
    auto* destroy = Entry<s32(u64*)>("_Mtxdst");

    u64 word = 0;
    const std::string long_name(40, 'n');
    ASSERT_EQ(init(&word, long_name.c_str()), 0);
    // The prefix takes 9 characters, so of the 40 given only 22 fit into the 31 kept.
    EXPECT_EQ(std::string(Libc::LockNameForTest(word)), ("SceLibcI_" + long_name).substr(0, 31));
    u64 plain = 0;
    ASSERT_EQ(init(&plain, nullptr), 0);
    EXPECT_STREQ(Libc::LockNameForTest(plain), "SceLibcI");

    EXPECT_EQ(lock(&word), 0);
    // The same thread may lock again, but each lock needs its own unlock: after two locks the lock
    // is free only after the second unlock, and a third is refused.
    EXPECT_EQ(lock(&word), 0);
    // Another thread neither unlocks nor takes it while it is held.
    std::thread([&] { EXPECT_EQ(unlock(&word), 1); }).join();
    EXPECT_EQ(destroy(&word), 1);
    EXPECT_EQ(unlock(&word), 0);
    EXPECT_EQ(destroy(&word), 1); // still held once
    EXPECT_EQ(unlock(&word), 0);
    EXPECT_EQ(unlock(&word), 1);
    EXPECT_EQ(destroy(&word), 0);
    // Destroying leaves 2 in the word, which marks it as dead: the three calls below refuse it
    // instead of reaching for an object that is gone.
    EXPECT_EQ(word, 2u);
    EXPECT_EQ(lock(&word), 1);
    EXPECT_EQ(destroy(&word), 1);
    EXPECT_EQ(unlock(&word), 1);
    EXPECT_EQ(destroy(&plain), 0);

    // Static initialisers: destroying one changes nothing, locking one makes its object.
    u64 marker = 1;
    EXPECT_EQ(destroy(&marker), 0);
    EXPECT_EQ(marker, 1u);
    // Nobody has locked the word yet, so there is nothing to release.
    EXPECT_EQ(unlock(&marker), 1);
    EXPECT_EQ(lock(&marker), 0);
    // The word now refers to a real lock; 0, 1 and 2 are the values that do not.
    EXPECT_GT(marker, 2u);
    EXPECT_EQ(unlock(&marker), 0);

    // Mutual exclusion across threads.
    u64 shared = 0;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                lock(&shared);
                ++counter;
                unlock(&shared);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The counter is a plain long, so two locks in place of one, or a lock that does not exclude,
    // could lose increments and fall short of 4 * 20000.
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(destroy(&shared), 0);
    // Unlike the first destroy of this word, this one has an object to end, made when the word was
    // locked.
    EXPECT_EQ(destroy(&marker), 0);
}

} // namespace
