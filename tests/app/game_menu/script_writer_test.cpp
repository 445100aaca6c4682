/*
 * Checks the script writer at byte level: how instructions are encoded, how label text is cut to
 * its slot, and how writes are kept within the block. Expected bytes are written out in full, with
 * operands in big-endian order.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "app/game_menu/script_writer.h"

namespace {

using namespace Zeph::GameMenu;

TEST(ScriptWriter, EncodesBranchesAndCommandsInTheirFullForms) {
    struct Case {
        const char* name;
        // Code is given the position of its first byte, and a branch counts from the end of its
        // five bytes. From 1,000 to 900 is 900 - 1,005 = -105, or 0xFFFFFF97; after a one-byte
        // discard at 10, reaching 100 takes 100 - 16 = 84.
        Code code;
        Bytes expected;
    } cases[] = {
        {"branch back", Code(1'000).Branch(900), {0x4A, 0xFF, 0xFF, 0xFF, 0x97}},
        {"branch forward after a byte", Code(10).Discard().Branch(100), {0x43, 0x4A, 0x00, 0x00, 0x00, 0x54}},
        {"record 65,536", Code(0).Command(65'536), {0x47, 0x00, 0x01, 0x00, 0x00}},
        {"a negative command", Code(0).Command(-2'304), {0x47, 0xFF, 0xFF, 0xF7, 0x00}},
        {"float 4.0", Code(0).Float(4.0f), {0x00, 0x40, 0x80, 0x00, 0x00}},
        {"text assignment", Code(0).TextAssignment(0x1234, 7),
         {0x16, 0x12, 0x34, 0x01, 0, 0, 0, 7, 0x11, 0xE0, 0xF0, 0x43}},
        {"effect", Code(0).Effect(8, 0xABCD, 1.0f),
         {0x16, 0x8B, 0xFC, 0x01, 0, 0, 0, 8, 0x16, 0xAB, 0xCD, 0x00, 0x40, 0x80, 0, 0, 0x00, 0x3F, 0x80, 0, 0,
          0x01, 0, 0, 0, 5, 0x13, 0x00, 0x5A, 0x43}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code.bytes(), c.expected) << c.name;
    }
}

TEST(ScriptWriter, LabelSlotsEndInZeroAndKeepWholeCharacters) {
    struct Case {
        const char* name;
        std::size_t slot;
        std::string text;
        // At most slot - 1 bytes, less any character that would be split: 94 letters and a
        // two-byte character need 96 bytes, so only the 94 stay.
        std::size_t kept;
    } cases[] = {
        {"short", 96, "Trophies", 8},
        {"exactly 95 bytes", 96, std::string(95, 'a'), 95},
        {"96th byte inside a character", 96, std::string(94, 'a') + "\xC3\xA9" + "zz", 94},
        {"three-byte character across the cut", 96, std::string(93, 'a') + "\xE3\x83\x95", 93},
        {"a large slot", 192, std::string(200, 'b'), 191},
    };
    for (const Case& c : cases) {
        // The filler shows that the whole rest of the slot is zeroed, not just one byte after the
        // text.
        std::vector<u8> slot(c.slot, 0xEE);
        WriteLabelSlot(slot.data(), c.slot, c.text);
        EXPECT_EQ(std::string(slot.begin(), slot.begin() + c.kept), c.text.substr(0, c.kept)) << c.name;
        EXPECT_EQ(std::vector<u8>(slot.begin() + c.kept, slot.end()), std::vector<u8>(c.slot - c.kept, 0)) << c.name;
    }
}

TEST(ScriptWriter, RecordsAndReferencesStayInsideTheBlock) {
    Bytes block(64, 0);
    block[12] = 12; // code base 16
    Script s(block.data(), block.size());
    Entries e;
    e.Word(0x01000010);
    e.Entry(0x20, kPrevious);
    ASSERT_TRUE(s.WriteRecord(20, 7, e));
    // Position 20 lands at byte 24 of the block, and the first word's 0x1C is the record's full
    // length, 28 bytes.
    EXPECT_TRUE(s.Holds(24, {0x04, 0x00, 0x00, 0x1C, 0, 0, 0, 7, 0x00, 0x00, 0x02, 0x8C, 0x01, 0x00, 0x00, 0x10,
                             0x03, 0x00, 0x00, 0x20, 0x80, 0x00, 0x00, 0xE0, 0x00, 0x00, 0x00, 0xEC}));
    // This one would run from byte 44 to 72 in a block of 64.
    EXPECT_FALSE(s.WriteRecord(40, 7, e)) << "past the end";
    EXPECT_FALSE(s.SwapStringReference(47, 0x5D)) << "the three bytes reach past the end";
    u32 word = 0;
    EXPECT_FALSE(s.ReadBE32(62, word));
    EXPECT_FALSE(s.Holds(~u64{0} - 1, {0}));
    // An appended block's branch is relative to where it lands.
    Code c = s.Begin();
    // The code starts at 48, byte 64 less the base of 16, so its branch ends at 53 and reaching 0
    // takes -53, or 0xFFFFFFCB.
    c.Branch(0);
    EXPECT_EQ(s.Append(c), 48u);
    EXPECT_TRUE(s.Holds(64, {0x4A, 0xFF, 0xFF, 0xFF, 0xCB}));
}

} // namespace
