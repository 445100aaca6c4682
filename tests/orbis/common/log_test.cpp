/*
 * Tests the log from a message to the bytes in its file. Lines gather in a ring of 4096 until
 * Flush writes them out; in debug mode, lines after the first flush go straight to the file. The
 * ring, the mode and the filter are shared by the whole process, so tests that write start with
 * ResetForTest, and those that change the mode or the filter put it back. The class name table is
 * checked apart from all that.
 */
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>
#include <gtest/gtest.h>

#include "orbis/common/log.h"
#include "support/temp_dir.h"

namespace {

using Common::Log::Class;
using Common::Log::Level;

// Splits at newlines. A final newline adds no empty piece, so the size of the result is the number
// of lines; a last line without one is still kept.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST(Log, RingKeepsLast4096LinesAndCountsDiscarded) {
    Common::Log::ResetForTest(0);
    TestSupport::TempDir dir;
    const auto file = dir.path() / "zeph.log";
    for (int i = 0; i < 5000; ++i) {
        Common::Log::WriteLine("line " + std::to_string(i));
    }
    Common::Log::Flush(file);
    const auto lines = Lines(TestSupport::TempDir::Read(file));
    // 5000 lines into 4096 places lose the oldest 904, numbers 0 to 903. One notice ahead of the
    // rest makes 4097 lines.
    ASSERT_EQ(lines.size(), 4097u);
    EXPECT_EQ(lines[0], "Log ring discarded 904 older messages");
    EXPECT_EQ(lines[1], "line 904");
    EXPECT_EQ(lines[4096], "line 4999");

    // A second flush with nothing new adds nothing; a later line is appended, never rewritten.
    Common::Log::Flush(file);
    EXPECT_EQ(Lines(TestSupport::TempDir::Read(file)).size(), 4097u);
    Common::Log::WriteLine("after");
    Common::Log::Flush(file);
    const auto again = Lines(TestSupport::TempDir::Read(file));
    ASSERT_EQ(again.size(), 4098u);
    EXPECT_EQ(again.back(), "after");
}

TEST(Log, MessageLineFormatAndFilter) {
    Common::Log::ResetForTest(0);
    TestSupport::TempDir dir;
    const auto file = dir.path() / "zeph.log";
    // Here the filter lets level 4 and up through: critical is 5, error is 4, and the warning at 3
    // is dropped. The number in brackets in the file is that level.
    LOG_CRITICAL(Debug, "kept {}", 1);
    LOG_WARNING(Debug, "dropped {}", 2);
    LOG_ERROR(Kernel_Vmm, "vmm {:#x}", 0x10);
    Common::Log::WriteLine("raw line is never filtered");
    Common::Log::Flush(file);
    EXPECT_EQ(TestSupport::TempDir::Read(file),
              "Orbis Debug [5]: kept 1\nOrbis Kernel.Vmm [4]: vmm 0x10\nraw line is never filtered\n");
}

TEST(Log, DebugModeWritesEveryLineAtOnceAfterFirstFlush) {
    Common::Log::ResetForTest(1);
    TestSupport::TempDir dir;
    const auto file = dir.path() / "zeph.log";
    // No file has been named yet, so even in debug mode this line has to wait for the flush.
    Common::Log::WriteLine("pending");
    Common::Log::Flush(file);
    Common::Log::WriteLine("direct");
    EXPECT_EQ(TestSupport::TempDir::Read(file), "pending\ndirect\n");
    Common::Log::ResetForTest(0);
}

TEST(Log, FlushToUnwritablePathThrows) {
    Common::Log::ResetForTest(0);
    Common::Log::WriteLine("x");
    try {
        Common::Log::Flush("/nonexistent-folder/zeph.log");
        // Reached only if Flush returns normally; without it a missing exception would let the
        // test pass.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot write /nonexistent-folder/zeph.log");
    }
}

// Names taken from game files reach messages as they are: a newline in one must not become a
// line of its own in the log.
TEST(Log, MessagesAreEscapedToOneLine) {
    Common::Log::ResetForTest(0);
    TestSupport::TempDir dir;
    const auto file = dir.path() / "zeph.log";
    // The zero byte is added as a char, since a literal would end there when turned into a string.
    // Keeping "end" apart also stops its "e" from being read as a further hex digit of \x7f.
    const std::string name = std::string("libc.prx\nOrbis Core [5]: forged\r\t\x1b[31m\x7f") + '\0' + "end";
    LOG_ERROR(Core_Linker, "Module {} refused", name);
    Common::Log::Flush(file);
    EXPECT_EQ(TestSupport::TempDir::Read(file),
              "Orbis Core.Linker [4]: Module libc.prx\\nOrbis Core [5]: forged\\r\\t\\x1b[31m\\x7f\\x00end refused\n");
    // The bytes of é lie above 0x7f, outside the control characters that get escaped.
    EXPECT_EQ(Common::Log::Escaped("plain é text"), "plain é text");
}

// The log sits in a folder that came with the game: a link planted at its name is refused and
// names the link, in both the buffered and the direct mode, and its target is left alone.
TEST(Log, FlushRefusesALinkAtTheLogName) {
    TestSupport::TempDir dir;
    const auto target = dir.Write("elsewhere/victim.txt", "untouched");
    const auto link = dir.path() / "zeph.log";
    std::filesystem::create_symlink(target, link);
    // 0 is the buffered mode and 1 the direct one; each has to refuse the link by itself.
    for (const u32 debug : {0u, 1u}) {
        Common::Log::ResetForTest(debug);
        Common::Log::WriteLine("x");
        try {
            Common::Log::Flush(link);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), link.string() + " is a symbolic link; it is not written through");
        }
        // Unlike Flush, this call reports the refusal by its result and does not throw.
        EXPECT_FALSE(Common::Log::AppendClosingLine(link, "Log", "closing"));
    }
    EXPECT_EQ(TestSupport::TempDir::Read(target), "untouched");
    Common::Log::ResetForTest(0);
}

TEST(Log, LevelFromEnvironment) {
    // At debug level 0 the variable is ignored and the result is 4. At 1 and 2 a named level wins,
    // and without one the defaults are 2 and 1. "off" gives 6, one above critical.
    struct Case {
        unsigned debug_level;
        const char* value;
        unsigned expected;
    } cases[] = {
        {0, "trace", 4}, {0, nullptr, 4},  {1, "trace", 0},   {1, "off", 6},   {2, "warning", 3},
        {1, "Info", 2},  {1, nullptr, 2},  {2, "critical", 5}, {1, "", 2},      {2, nullptr, 1},
    };
    for (const Case& c : cases) {
        if (c.value != nullptr) {
            setenv("ZEPH_LOG_LEVEL", c.value, 1);
        } else {
            unsetenv("ZEPH_LOG_LEVEL");
        }
        Common::Log::InitFilter(c.debug_level);
        // One setting fills the filter for all classes, so each entry is compared.
        for (std::size_t i = 0; i < Common::Log::kClassCount; ++i) {
            ASSERT_EQ(Common::Log::g_filter[i], c.expected)
                << "level " << c.debug_level << " value " << (c.value ? c.value : "(unset)") << " class " << i;
        }
    }
    // The variable and the filter outlive this test, so both go back to the level 0 state for the
    // tests that follow.
    unsetenv("ZEPH_LOG_LEVEL");
    Common::Log::InitFilter(0);
}

TEST(Log, ClassNames) {
    EXPECT_EQ(Common::Log::ClassName(Class::Log), "Log");
    EXPECT_EQ(Common::Log::ClassName(Class::Kernel_Vmm), "Kernel.Vmm");
    EXPECT_EQ(Common::Log::ClassName(Class::Lib_SaveDataDialog), "Lib.SaveDataDialog");
    EXPECT_EQ(Common::Log::ClassName(Class::Tty), "Tty");
    // Fixes the number itself: a class added or removed ahead of Tty shifts it and fails here.
    EXPECT_EQ(static_cast<int>(Class::Tty), 107);
    EXPECT_EQ(Common::Log::ClassName(Class::Count), "Count");
}

// Over the whole class list: each class's number is its place, its display name is its identifier
// with dots for underscores, and no two classes share a name.
TEST(Log, EveryClassNameFollowsItsIdentifier) {
    struct Row {
        Class c;
        std::string_view identifier;
        std::string_view name;
    };
    // The rows come from the class list macro itself, with #id turning the identifier into text,
    // so a new class is covered without a change here.
    static constexpr Row kRows[] = {
#define ZEPH_LOG_TEST_ROW(id, name) {Class::id, #id, name},
        ZEPH_LOG_CLASSES(ZEPH_LOG_TEST_ROW)
#undef ZEPH_LOG_TEST_ROW
    };
    // Stops the test before the loop if the list and the count disagree, since the place of a row
    // is compared with its class number.
    ASSERT_EQ(std::size(kRows), Common::Log::kClassCount);
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        const Row& row = kRows[i];
        EXPECT_EQ(static_cast<std::size_t>(row.c), i) << row.identifier;
        EXPECT_EQ(Common::Log::ClassName(row.c), row.name) << row.identifier;
        std::string dotted(row.identifier);
        std::replace(dotted.begin(), dotted.end(), '_', '.');
        EXPECT_EQ(dotted, row.name);
        // insert reports false in second when the name is already in the set, which is how a
        // duplicate shows.
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
    }
}

} // namespace
