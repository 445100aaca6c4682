/*
 * Builds the two script images byte by byte: a zeroed block, a little-endian header, then
 * big-endian records, references and texts at fixed positions. Code offsets are relative to a base
 * that the header stores less 4, so 4,092 stands for 4,096 in the title script and 7,648 for 7,652
 * in the options script. The Put helpers do no bounds checks, so a position has to lie inside the
 * block allocated at the start. Later writes may overlay earlier ones, which makes the order of
 * some statements matter.
 */
#include "menu_fixtures.h"

#include <cstring>
#include <string>

namespace MenuTest {

// Used for the header fields at 8, 12 and 16; the words in records and code go through PutBE32.
void PutLE32(Bytes& b, std::uint64_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

void PutBE32(Bytes& b, std::uint64_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
}

// The vector does not grow here: `at` plus the length must stay within its size.
void PutBytes(Bytes& b, std::uint64_t at, std::initializer_list<std::uint8_t> bytes) {
    std::memcpy(b.data() + at, bytes.begin(), bytes.size());
}

// Takes one byte more than the text, for the NUL.
void PutText(Bytes& b, std::uint64_t at, std::string_view text) {
    std::memcpy(b.data() + at, text.data(), text.size());
    b[at + text.size()] = 0;
}

// The bytes are widened to unsigned before shifting, because a byte of 0x80 or more shifted by 24
// would not fit a signed int.
std::uint32_t BE32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

Bytes TitleScript() {
    Bytes b(49'632 + 4, 0);
    // Turns a code offset into a block position: 3,752 becomes 7,848.
    const auto at = [](std::uint32_t offset) { return std::uint64_t{kTitleCodeBase} + offset; };
    PutLE32(b, 8, 49'632);
    PutLE32(b, 12, kTitleCodeBase - 4);
    constexpr std::uint32_t kTable = 48'000;
    PutLE32(b, 16, kTable);
    PutBE32(b, 44, 0);
    // The script's name is found through this word: 48,000 + 16 + 4 = 48,020, the position the
    // mismatch tests overwrite.
    PutBE32(b, 8 + kTable, 16);
    PutText(b, kTable + 16 + 4, "mainShell");
    // Code names a text by the byte 0x16 and a big-endian code offset, so 16 8B 5D below refers to
    // this one.
    PutText(b, at(0x8B5D), "UIMainMenuAG");
    PutText(b, at(0x8BFC), "UIVideosSubmenuAG");
    PutText(b, at(0x973C), "[msg_B[4000]]");
    PutText(b, at(0x974A), "[msg_B[4000]] [msg_D[4000]]");
    PutBytes(b, 0x178, {0x03, 0x00, 0x0E, 0x6B});
    PutBytes(b, 0x180, {0x03, 0x00, 0x0E, 0x9A});
    PutBytes(b, 0x188, {0x03, 0x00, 0x0E, 0xCF});
    PutBytes(b, 504, {0x03, 0x00, 0x0F, 0x8C});
    PutBytes(b, 1144, {0x01, 0x00, 0x1A, 0x2F});
    // The handler at 3738 that the copy redirects: 52 bytes ending before its 49.
    for (std::uint32_t i = 0; i < 52; ++i) {
        b[at(3738 + i)] = static_cast<std::uint8_t>(0xA0 + i % 16);
    }
    PutBytes(b, at(3752), {0x17, 0x00, 0x23});
    PutBytes(b, at(3790), {0x49});
    PutBytes(b, at(3572), {0x00, 0x00, 0x01, 0xC8});
    PutBytes(b, at(3975), {0x00, 0x00, 0x01, 0x14});
    PutBytes(b, at(3438), {0x47, 0x00, 0x00, 0x01, 0x14});
    for (const std::uint32_t swap : {3413u, 3478u}) {
        PutBytes(b, at(swap), {0x16, 0x8B, 0x5D});
    }
    struct Redirect {
        std::uint16_t old_text;
        std::uint32_t a, b;
    };
    const Redirect redirects[4] = {{39'810, 3'535, 3'497}, {40'029, 3'634, 3'604}, {40'129, 3'841, 3'811},
                                   {40'195, 3'937, 3'907}};
    // Both places of a redirect carry the same pair of references, 8 bytes apart. For 3,535 that
    // is 16 8B 5D there and 16 9B 82 at 3,543, since 39,810 is 0x9B82.
    for (const Redirect& r : redirects) {
        for (const std::uint32_t p : {r.a, r.b}) {
            PutBytes(b, at(p), {0x16, 0x8B, 0x5D});
            PutBytes(b, at(p + 8), {0x16, static_cast<std::uint8_t>(r.old_text >> 8),
                                    static_cast<std::uint8_t>(r.old_text)});
        }
    }
    PutBytes(b, at(7161), {0x47, 0x00, 0x00, 0x04, 0x84});
    // The element names the shifted references name, "menuItem<d><kind>" for d = 0..3.
    constexpr std::string_view kKinds[3] = {"SelectD", "Enable", "Select"};
    std::uint16_t names[12];
    std::uint32_t next = 42'000;
    // The names lie back to back, each with its NUL: "menuItem0SelectD" at 42,000 takes 17 bytes,
    // so "menuItem0Enable" starts at 42,017. The offsets are kept because the references below
    // need them.
    for (int i = 0; i < 12; ++i) {
        names[i] = static_cast<std::uint16_t>(next);
        const std::string name = "menuItem" + std::to_string(i / 3) + std::string(kKinds[i % 3]);
        PutText(b, at(next), name);
        next += static_cast<std::uint32_t>(name.size() + 1);
    }
    constexpr std::uint32_t kShifted[25] = {6787, 6829, 6862, 6900, 6952, 6985, 7037, 7070, 7201, 7222, 7312, 7333,
                                            7526, 7547, 7615, 7717, 7738, 7925, 7946, 7990, 8011, 8101, 8131, 8393,
                                            8423};
    // The 25 references cycle through the 12 names, so the one at 6,787 names menuItem0SelectD,
    // and so does the last, at 8,423.
    for (int i = 0; i < 25; ++i) {
        PutBytes(b, at(kShifted[i]), {0x16, 0x8B, 0xB0});
        const std::uint16_t name = names[i % 12];
        PutBytes(b, at(kShifted[i] + 8), {0x16, static_cast<std::uint8_t>(name >> 8), static_cast<std::uint8_t>(name)});
    }
    for (const std::uint32_t swap : {7146u, 7174u}) {
        PutBytes(b, at(swap), {0x16, 0x8B, 0xB0});
    }
    PutBytes(b, at(7248), {0x47, 0x00, 0x00, 0x06, 0x90});
    PutBytes(b, at(8168), {0x47, 0x00, 0x00, 0x04, 0x84});
    PutBytes(b, at(8460), {0x47, 0x00, 0x00, 0x04, 0x84});
    return b;
}

Bytes OptionsScript() {
    // The name table starts at 69,672 and its 8,922 bytes run to the end of the block.
    Bytes b(69'672 + 8'922, 0);
    PutLE32(b, 8, 78'590);
    PutLE32(b, 12, 7'648);
    PutLE32(b, 16, 69'672);
    PutText(b, 59'725, "BrightnessSetting");
    // A record's header word is 4 bytes after its number and its parent 8 bytes after. The word at
    // 5,356 is 0x1424, or 5,156, so record 5,348 belongs to the record with its header at 5,160.
    // The markers sit where a copied word is read, such as 5,360, which is 12 bytes into record
    // 5,348.
    const struct {
        std::uint64_t at;
        std::uint32_t word;
    } words[] = {{5'160, 0x040000F4}, {5'356, 0x00001424}, {5'176, 0x0200A396}, {5'640, 0x040000DC},
                 {5'656, 0x0300AA2C}, {5'704, 0x0300AAB1}, {6'104, 0x0100B26F}, {6'108, 0x0200B29D},
                 {5'876, 0x0200AF11}, {4'344, 0x04000030}, {4'384, 0x0300955B}, {49'597, 0x04E0212F},
                 {52'404, 0xFFFF5178},
                 // Words the new records copy, each its own marker.
                 {5'360, 0xC0DE5348}, {5'556, 0xC0DE5544}, {5'644, 0xC0DE5644}, {5'648, 0xC0DE5648},
                 {6'100, 0xC0DE6100}, {6'168, 0xC0DE6168}, {5'668, 0x1604}, {5'732, 0x1604}, {5'796, 0x1604}};
    for (const auto& w : words) {
        PutBE32(b, w.at, w.word);
    }
    // Directly before the word at 52,404, so the two read together as 4A FF FF 51 78.
    b[52'403] = 0x4A;
    PutText(b, 69'477, "sliderBar3");
    PutText(b, 62'478, "SND_MM_NAV_LR");
    PutText(b, 62'227, "PauseText");
    PutText(b, 66'338, "[msg_B[4000]] [msg_D[4000]]");
    PutText(b, 62'572, "SND_MM_SELECT");
    PutText(b, 62'537, "SND_MM_QUIT_YES");
    PutBytes(b, 45'197, {0x01, 0, 0, 0, 0, 0x01, 0, 0, 0, 5, 0x0F, 0xE0, 0x0C});
    PutBytes(b, 45'281, {0x01, 0, 0, 0, 0, 0x01, 0, 0, 0, 5, 0x0F, 0xE0, 0x02});
    // 0xE14D is the game's own question, which the menu replaces while a restart is being
    // confirmed and then puts back.
    PutBytes(b, 45'451, {0x16, 0xE1, 0x4D});
    const struct {
        std::uint64_t at;
        std::uint8_t hi, lo, variable;
    } items[] = {{49'358, 0xE5, 0x68, 2}, {49'365, 0xE7, 0x81, 3}, {49'372, 0xE8, 0x05, 4},
                 {49'379, 0xC9, 0x59, 5}, {49'386, 0xC9, 0x59, 6}, {49'393, 0xC9, 0x59, 7},
                 {49'977, 0xC9, 0x59, 4}};
    // Each item is a seven-byte store: the text reference, then the variable that receives it. The
    // first six follow each other without a gap.
    for (const auto& item : items) {
        PutBytes(b, item.at, {0x16, item.hi, item.lo, 0x09, 0xE0, item.variable, 0x43});
    }
    // Each name is 15 characters and a NUL, so a stride of 16 packs them exactly.
    for (int n = 1; n <= 6; ++n) {
        PutText(b, 68'714 + 16 * (n - 1), "menuItem" + std::to_string(n) + "Select");
    }
    const struct {
        std::uint64_t at;
        std::uint32_t record;
    } commands[] = {{49'676, 0x14E4}, {49'930, 0x1448}, {50'276, 0x15A8}, {50'584, 0x1534}, {49'781, 0x1604},
                    {51'547, 0x161C}, {51'836, 0x161C}, {51'210, 0x161C}, {52'768, 0x180C}, {52'776, 0x17C8},
                    {53'614, 0x16FC}, {53'896, 0x16FC}};
    // 0x47 followed by a big-endian record number. The builders point some of these at new
    // records, so the number begins one byte after the position listed.
    for (const auto& c : commands) {
        b[c.at] = 0x47;
        PutBE32(b, c.at + 1, c.record);
    }
    PutBytes(b, 50'959, {0x16, 0xC9, 0x59});
    // Something of the name table to move.
    PutText(b, 69'672 + 1, "optionsNames");
    return b;
}

} // namespace MenuTest
