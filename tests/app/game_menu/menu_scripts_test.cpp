/*
 * Feeds the fixture scripts to the load handler and inspects the grown copies byte by byte: where
 * the new records lie, which references were redirected and what the text slots hold. Load()
 * returns the block the game's routine was shown, so comparing it with the input tells a grown
 * script from one left alone. The mismatch tests change single details of a fixture and expect the
 * game's own script to be used, with a log line. The copies and the recognition result are global,
 * so each scenario begins with ResetMenu.
 */
#include <bit>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "app/game_menu/menu_scripts.h"
#include "menu_fixtures.h"
#include "menu_test_support.h"
#include "support/log_capture.h"


namespace {

using namespace Zeph::GameMenu;
using namespace MenuTest;

// Globals, because the service lambdas below capture nothing. Tests set them before loading, since
// the answers shape the copy being built.
bool g_saves = true;
bool g_muted = false;
Zeph::GameMenu::MenuServices Services() {
    Zeph::GameMenu::MenuServices s;
    s.has_gameplay_saves = [] { return g_saves; };
    s.is_muted = [] { return g_muted; };
    return s;
}

// Loads `block` through the detour; what the game saw.
const u8* Load(const Bytes& block) {
    FakeResource resource{block.data()};
    FakeLoader loader{&resource};
    EXPECT_EQ(OnScriptLoaded(reinterpret_cast<u64>(&loader), 0, 0, 0, 0, 0), 0x77u);
    EXPECT_EQ(resource.data, block.data()) << "the game's resource points at its own data again";
    // Null means the load never reached the game's routine.
    return Seen().loaded.empty() ? nullptr : Seen().loaded.back();
}

u64 At(u32 offset) { return u64{kTitleCodeBase} + offset; }

TEST(TitleScript, GrowsIntoRecordsThatTileTheReservedArea) {
    g_saves = true;
    ResetMenu(Services());
    const Bytes block = TitleScript();
    TestSupport::LogCapture log;
    const u8* lent = Load(block);
    ASSERT_NE(lent, block.data());
    ASSERT_EQ(lent, Title().copy.Data());
    // The copy has to keep this alignment, which a plain byte buffer would not promise.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lent) % 32, 0u);
    EXPECT_NE(log.Take().find("Title menu: Ostrevel and Quit entries added"), std::string::npos);

    // Every new record follows the last, from 49,628 to the Trophies record ending at 50,736.
    std::vector<u32> records;
    u32 r = 49'628;
    // Walks the records by their own lengths: the top byte of the header is 0x04 and the low 24
    // bits give the distance to the next record. From 49,628 a length of 52 leads to 49,680. A gap
    // or an overlap would make the walk land on a word that is no header.
    while (r < 50'732) {
        records.push_back(r);
        const u32 header = BE32(lent + r + 4);
        ASSERT_EQ(header >> 24, 0x04u) << r;
        ASSERT_EQ(BE32(lent + r + 12), 0x0000028Cu) << r;
        r += header & 0xFFFFFF;
    }
    EXPECT_EQ(r + 4, kTitleGrownEnd);
    std::vector<u32> expected{49'628, 49'680, 49'732, 49'784, 49'848};
    // Ten rows lie 68 bytes apart, from 49,876 to 50,488. The last one is 76 bytes long, so the
    // next record is at 50,564 and not at 50,556.
    for (u32 k = 0; k < 10; ++k) {
        expected.push_back(49'876 + 68 * k);
    }
    for (const u32 e : {50'564u, 50'620u, 50'680u}) {
        expected.push_back(e);
    }
    EXPECT_EQ(records, expected);
    // The parent word is 8 bytes after the record's number: 50,680 + 8.
    EXPECT_EQ(BE32(lent + 50'684 + 4), 1'128u) << "the Trophies record's parent";
    EXPECT_EQ(BE32(lent + 49'880 + 4), 49'848u) << "a row's parent";

    // The game's code goes to the new entries; the size field covers the grown copy.
    EXPECT_EQ(BE32(lent + At(7161) + 1), 50'680u);
    EXPECT_EQ(BE32(lent + At(3975)), 49'628u);
    // The fixture has a 0x47 command here, which the copy replaces with 0x4A.
    EXPECT_EQ(lent[At(3438)], 0x4A);
    EXPECT_EQ(lent[At(3413) + 2], 0xFC);
    u32 size = 0;
    std::memcpy(&size, lent + 8, 4);
    EXPECT_EQ(ScriptLength(size), Title().copy.Size());
    EXPECT_EQ(Title().copy.Size() % 4, 0u);
    // The shifted references name the runtime's texts one digit up.
    const u16 shifted = static_cast<u16>(lent[At(6787) + 9] << 8 | lent[At(6787) + 10]);
    EXPECT_STREQ(reinterpret_cast<const char*>(lent + At(shifted)), "menuItem1SelectD");
    EXPECT_STREQ(reinterpret_cast<const char*>(lent + Title().trophies_slot), "Trophies");
}

// The changed byte at 48,020 would make a first load refuse the script. Here the copy already
// exists, so it is lent again, and the game's routine has run for both loads.
TEST(TitleScript, ALaterLoadReusesTheCopyUnchecked) {
    g_saves = false;
    ResetMenu(Services());
    Bytes block = TitleScript();
    const u8* first = Load(block);
    ASSERT_EQ(first, Title().copy.Data());
    block[48'020] = 'x'; // no longer named mainShell
    EXPECT_EQ(Load(block), first);
    EXPECT_EQ(Seen().loaded.size(), 2u);
}

// Two cases probe the bounds. A table offset of 0xFFFFFFF0 would wrap round to a small position if
// 20 were added in 32 bits. A name reference of 0xFFF0 leads to 4,096 + 65,520 = 69,616, far
// beyond the block's 49,636 bytes.
TEST(TitleScript, AnyMismatchLeavesTheGamesOwnScript) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
    } cases[] = {
        {"17 00 24 at 3752", [](Bytes& b) { b[At(3752) + 2] = 0x24; }},
        {"another script name", [](Bytes& b) { b[48'020] = 'x'; }},
        {"a name table past the end", [](Bytes& b) { PutLE32(b, 16, 0xFFFFFFF0); }},
        {"a redirected item naming another text", [](Bytes& b) { b[At(3535 + 10)] ^= 1; }},
        {"an element name of another kind", [](Bytes& b) { b[At(42'000) + 15] = 'X'; }},
        {"an element name reference past the block", [](Bytes& b) { PutBytes(b, At(6787 + 9), {0xFF, 0xF0}); }},
        {"the Trophies neighbour", [](Bytes& b) { b[At(8460) + 4] = 0x85; }},
    };
    for (const Case& c : cases) {
        // Needed for each case, since one refusal would otherwise decide all the later ones.
        ResetMenu(Services());
        Bytes block = TitleScript();
        c.edit(block);
        TestSupport::LogCapture log;
        EXPECT_EQ(Load(block), block.data()) << c.name;
        EXPECT_TRUE(Title().copy.Empty()) << c.name;
        EXPECT_NE(log.Take().find("Title menu: script not recognized"), std::string::npos) << c.name;
        // Recognition runs once: the unchanged script later stays the game's too.
        const Bytes unchanged = TitleScript();
        EXPECT_EQ(Load(unchanged), unchanged.data()) << c.name;
        EXPECT_TRUE(Title().copy.Empty()) << c.name;
    }
}

TEST(OptionsScript, NewRecordsFollowTheMovedNameTable) {
    g_muted = false;
    ResetMenu(Services());
    const Bytes block = OptionsScript();
    TestSupport::LogCapture log;
    const u8* lent = Load(block);
    ASSERT_EQ(lent, Options().copy.Data());
    EXPECT_NE(log.Take().find("Options menu: Tools, Cheats and Patches, Help and Remap Controls added"),
              std::string::npos);
    // The name table moved behind the slots; E0 to E3 start after it, at 79,652.
    u32 table = 0, size = 0;
    std::memcpy(&table, lent + 16, 4);
    std::memcpy(&size, lent + 8, 4);
    // The table moves 1,060 bytes up from 69,672 to make room for the text slots. With its 8,922
    // bytes it ends at 79,654; rounded up to a multiple of 4 that is 79,656, the header of E0 at
    // 79,652 + 4.
    EXPECT_EQ(table, 70'732u);
    EXPECT_EQ(ScriptLength(size), Options().copy.Size());
    EXPECT_STREQ(reinterpret_cast<const char*>(lent + 70'733), "optionsNames");
    const u32 e[4] = {79'652, 79'704, 79'756, 79'808};
    for (const u32 r : e) {
        EXPECT_EQ(BE32(lent + r + 4), 0x04000034u) << r;
    }
    EXPECT_EQ(BE32(lent + e[0] + 12), 0xC0DE5348u) << "third word copied from record 5,348";
    EXPECT_EQ(BE32(lent + e[3] + 12), 0xC0DE5544u) << "third word copied from record 5,544";
    // One byte into each command, past the 0x47, is the record it goes to.
    EXPECT_EQ(BE32(lent + 49'931), e[0]);
    EXPECT_EQ(BE32(lent + 49'677), e[2]);
    EXPECT_EQ(BE32(lent + 50'585), e[3]);

    // "Remap Controls" has a record (E3) but no text store in the block that runs on leaving.
    const u32 t = BE32(lent + 5'176) & 0xFFFFFF;
    const u8* stores = lent + t + 7'652;
    for (u8 variable = 5; variable <= 7; ++variable) {
        const u8 store[7] = {0x16, 0xC9, 0x59, 0x09, 0xE0, variable, 0x43};
        EXPECT_EQ(std::memcmp(stores + 7 * (variable - 5), store, 7), 0) << int{variable};
    }
    // Three stores of seven bytes end at 21. The 0x4A there shows that no fourth store follows.
    EXPECT_EQ(stores[21], 0x4A);
    EXPECT_EQ(BE32(lent + 5'176) >> 24, 0x02u);

    // The slider starts at the live vibration / 30 as a big-endian float.
    EXPECT_EQ(BE32(lent + Options().slider_operand), std::bit_cast<u32>(100.0f / 30.0f));
    EXPECT_STREQ(reinterpret_cast<const char*>(lent + 69'673), "Tools");
    // Slots are 96 bytes apart: this is the fourth, at 69,961, and the restart question at 70,153
    // is the sixth.
    EXPECT_STREQ(reinterpret_cast<const char*>(lent + 69'673 + 3 * 96), "Remap Controls");
    EXPECT_STREQ(reinterpret_cast<const char*>(lent + 70'153), "Changing settings restarts the game. Proceed?");
    // The fixture leaves this operand zero, so the value comes from the builder.
    EXPECT_EQ(BE32(lent + 45'197 + 1), 0x1177u);
}

// The four value slots follow the restart question: No, No with arrows, Yes, Yes with arrows.
// 0xF485 + 96 is 62,693, and with the code base that is position 70,345. References hold only 16
// bits, and the largest here, 0xF485 + 384 = 62,981, still fits.
TEST(OptionsScript, TheMuteSwitchAtBuildPicksTheValueSlots) {
    struct Case {
        bool muted;
        u16 plain, arrows;
    } cases[] = {{false, 0xF485 + 96, 0xF485 + 192}, {true, 0xF485 + 288, 0xF485 + 384}};
    for (const Case& c : cases) {
        g_muted = c.muted;
        ResetMenu(Services());
        const Bytes block = OptionsScript();
        const u8* lent = Load(block);
        ASSERT_EQ(lent, Options().copy.Data());
        const auto ref = [&](int i) {
            const u64 p = Options().value_references[i];
            return static_cast<u16>(lent[p] << 8 | lent[p + 1]);
        };
        EXPECT_EQ(ref(0), c.plain) << c.muted;
        EXPECT_EQ(ref(1), c.arrows) << c.muted;
        EXPECT_STREQ(reinterpret_cast<const char*>(lent + 7'652 + c.plain), c.muted ? "[ArrowSpacer]Yes[ArrowSpacer]"
                                                                                    : "[ArrowSpacer]No[ArrowSpacer]");
    }
}

// The edits hit the first letter of SND_MM_NAV_LR, the header's code base, the low byte of record
// number 0x16FC and the low byte of the text reference 0xE14D.
TEST(OptionsScript, AnyMismatchLeavesTheGamesOwnScript) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
    } cases[] = {
        {"another sound name", [](Bytes& b) { b[62'478] = 'X'; }},
        {"another code base", [](Bytes& b) { PutLE32(b, 12, 7'644); }},
        {"a record command of another number", [](Bytes& b) { b[53'896 + 4] = 0xFD; }},
        {"no confirmation reference", [](Bytes& b) { b[45'453] = 0x4E; }},
    };
    for (const Case& c : cases) {
        ResetMenu(Services());
        Bytes block = OptionsScript();
        c.edit(block);
        TestSupport::LogCapture log;
        EXPECT_EQ(Load(block), block.data()) << c.name;
        EXPECT_TRUE(Options().copy.Empty()) << c.name;
        EXPECT_NE(log.Take().find("Options menu: script not recognized"), std::string::npos) << c.name;
    }
    // A block cut short is refused before anything is read past its end.
    ResetMenu(Services());
    const Bytes block = OptionsScript();
    // Calls the builder directly with a length shorter than the real 78,594 bytes, so the refusal
    // has to come from the length it is given.
    EXPECT_FALSE(GrowOptionsScript(block.data(), 60'000));
    EXPECT_TRUE(Options().copy.Empty());
}

} // namespace
