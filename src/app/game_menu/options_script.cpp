/*
 * Grows a recognised options script by four menu entries, a vibration slider row and a yes/no
 * silence row, and keeps the result as a separate copy. GrowOptionsScript first compares the block
 * with known words and texts; Build then inserts label slots ahead of the name table, appends code
 * blocks and records at the end, and redirects existing commands and record words to them. A
 * failed check drops the whole attempt. The copy and the positions inside it live in the shared
 * Options() state, which WriteSilenceValueRefs and WriteOptionsLabels use to change texts in
 * place.
 */
#include <cstring>
#include <fmt/format.h>
#include <string>

#include "app/game_menu/menu_scripts.h"
#include "app/game_menu/menu_state.h"
#include "app/game_menu/script_writer.h"
#include "app/translation/translate.h"

namespace Zeph::GameMenu {

namespace {

// The header field plus 4 is the code base, so a code offset is a block position minus 7'652. The
// first entry label at 69'673 is thus referenced as 62'021, which is 0xF245.
constexpr u32 kCodeBaseField = 7'648;
constexpr u32 kNameTable = 69'672;
// Eleven slots of 96 bytes (4 + 1 + 1 + 5) run from 69'673 to 70'729; the end is rounded up to a
// multiple of four.
constexpr std::size_t kSlotsEnd = 70'732;
constexpr u64 kEntryLabels = 69'673;
constexpr u64 kVibrationLabel = 70'057;
constexpr u64 kConfirmationLabel = 70'153;
constexpr u64 kSilenceLabels = 70'249;
// The code offset of kSilenceLabels: 70'249 - 7'652 = 62'597 = 0xF485. It has to change together
// with that position.
constexpr u16 kSilenceGroup = 0xF485;
constexpr u16 kSilenceGroupUnwritten = static_cast<u16>(-7'652);

// The index in kEntries picks the label slot, the record and the command pair, while item picks
// the select name and the text variable (item + 1). Reordering the array therefore changes the
// commands sent.
struct OptionsEntry {
    const char* label;
    u32 tab;
    bool skip;
    u32 item;
};
constexpr OptionsEntry kEntries[4] = {
    {"Tools", 0, false, 4}, {"Cheats and Patches", 2, false, 5}, {"Help", 3, false, 6}, {"Remap Controls", 1, true, 3}};

// 16 s, 09 E0 k, 43: the text at s into text variable E0k.
Code& TextStore(Code& c, u16 text, u8 variable) { return c.Text(text).Raw({0x09, 0xE0, variable, 0x43}); }

u32 AppendEntryFocusBlock(Script& s, u32 item, bool gained, bool last, u32 target) {
    Code c = s.Begin();
    if (gained) {
        c.Call(0x6B).Discard();
        if (last) {
            c.Text(0xE53E).Raw({0x09, 0xE0, 0x1D}).Discard();
        }
    }
    if (target != 0) {
        c.Branch(target);
    }
    // Select names lie 16 bytes apart, so item 4 gives 0xEEB6, position 68'762, "menuItem4Select".
    // The 3 before the call counts the values pushed ahead of it.
    c.Text(0xD52F).Integer(gained ? 8 : 9).Text(static_cast<u16>(0xEE76 + 16 * item)).Integer(3).Call(0x5A);
    c.Discard().End();
    return s.Append(c);
}

u32 AppendFocusMoveBlock(Script& s, u32 record) {
    Code c = s.Begin();
    c.Branch(42).Command(static_cast<s32>(record)).End();
    return s.Append(c);
}

// Yields 0 when the position is out of range, because a failed read leaves w alone.
u32 Word(const Script& s, u64 position) {
    u32 w = 0;
    s.ReadBE32(position, w);
    return w;
}

// `47 old` at a block position becomes `47 now`.
bool Retarget(Script& s, u64 position, u32 old, u32 now) {
    const u8 expected[5] = {0x47, static_cast<u8>(old >> 24), static_cast<u8>(old >> 16), static_cast<u8>(old >> 8),
                            static_cast<u8>(old)};
    if (!s.Holds(position, expected, 5)) {
        return false;
    }
    // Only the four operand bytes change, so the code keeps its length and the relative branches
    // around it stay valid.
    s.WriteBE32(position + 1, now);
    return true;
}

bool HoldsWord(const Script& s, u64 position, u32 word) {
    u32 w = 0;
    return s.ReadBE32(position, w) && w == word;
}

// Checks the header, record words, texts and instructions that Build relies on, without changing
// anything. Build patches fixed positions, so a block with a different layout must be turned away
// here.
bool Recognized(const Script& s) {
    u32 base = 0, table = 0;
    if (!s.ReadLE32(12, base) || base != kCodeBaseField || !s.ReadLE32(16, table) || table != kNameTable ||
        !s.Holds(kNameTable, {0})) {
        return false;
    }
    struct At {
        u64 position;
        u32 word;
    };
    constexpr At kWords[] = {{5'160, 0x040000F4}, {5'356, 0x00001424}, {5'176, 0x0200A396}, {5'640, 0x040000DC},
                             {5'656, 0x0300AA2C}, {5'704, 0x0300AAB1}, {6'104, 0x0100B26F}, {6'108, 0x0200B29D},
                             {5'876, 0x0200AF11}, {4'344, 0x04000030}, {4'384, 0x0300955B}, {49'597, 0x04E0212F},
                             {52'404, 0xFFFF5178}};
    for (const At& at : kWords) {
        if (!HoldsWord(s, at.position, at.word)) {
            return false;
        }
    }
    const auto code = [&](u64 position, u8 last) {
        return s.Holds(position, {0x01, 0, 0, 0, 0, 0x01, 0, 0, 0, 5, 0x0F, 0xE0, last});
    };
    return s.Holds(52'403, {0x4A}) && s.HoldsText(69'477, "sliderBar3") && s.HoldsText(62'478, "SND_MM_NAV_LR") &&
           s.HoldsText(62'227, "PauseText") && s.HoldsText(66'338, "[msg_B[4000]] [msg_D[4000]]") &&
           s.HoldsText(62'572, "SND_MM_SELECT") && s.HoldsText(62'537, "SND_MM_QUIT_YES") && code(45'197, 0x0C) &&
           code(45'281, 0x02);
}

// Works on the script being built and on the finished copy alike, as positions count from the
// start of the block in both. Groups whose flag is false keep their bytes.
void WriteLabels(u8* block, OptionsCopy& o) {
    const auto slot = [block](u64 position, std::string_view text) { WriteLabelSlot(block + position, 96, text); };
    if (o.entry_labels) {
        for (int k = 0; k < 4; ++k) {
            slot(kEntryLabels + 96 * k, TranslateUi(kEntries[k].label));
        }
    }
    if (o.vibration_label) {
        slot(kVibrationLabel, TranslateUi("Vibration"));
    }
    if (o.confirmation_label) {
        slot(kConfirmationLabel, TranslateUi("Changing settings restarts the game. Proceed?"));
    }
    if (o.silence_labels) {
        slot(kSilenceLabels, TranslateUi("Silence on Background"));
        // Slot 0 holds the row name; the values then take a plain and a selected slot each: "No"
        // in 1 and 2, "Yes" in 3 and 4. WriteSilenceValueRefs depends on this order.
        int i = 1;
        for (const char* value : {"No", "Yes"}) {
            const std::string shown = TranslateUi(value);
            slot(kSilenceLabels + 96 * i++, fmt::format("[ArrowSpacer]{}[ArrowSpacer]", shown));
            slot(kSilenceLabels + 96 * i++, fmt::format("[ArrowSelectionL]{}[ArrowSelectionR]", shown));
        }
    }
}

// Appends in stages: each stage reserves its records first, since the code blocks need the record
// offsets, and fills them once the blocks exist. It can return false halfway, with the flags
// already set, so the caller has to clean up.
bool Build(Script& s, const u8* block, std::size_t length) {
    OptionsCopy& o = Options();
    // Cutting at the name table before growing keeps old table bytes out of the slots. The table
    // is then taken from the input block, which still has it.
    s.Resize(kNameTable);
    s.Resize(kSlotsEnd);
    o.entry_labels = o.vibration_label = o.confirmation_label = o.silence_labels = true;
    WriteLabels(s.At(0), o);
    if (!s.Holds(45'451, {0x16, 0xE1, 0x4D})) {
        return false;
    }
    // The name table and what follows it move behind the slots.
    s.bytes().insert(s.bytes().end(), block + kNameTable, block + length);
    s.PadTo4();
    const u32 z1 = static_cast<u32>(s.Size());
    s.Resize(z1 + 208);
    // A record offset is four below its position, hence z1 - 4 for the record at z1. Each record
    // has 13 words, 52 bytes, and four of them fill the 208 reserved.
    const u32 e[4] = {z1 - 4, z1 + 48, z1 + 100, z1 + 152};

    struct ItemText {
        u64 position;
        u16 old;
        u8 variable;
        u16 now;
    };
    constexpr ItemText kItems[6] = {{49'358, 0xE568, 0x02, 0xE568}, {49'365, 0xE781, 0x03, 0xE781},
                                    {49'372, 0xE805, 0x04, 0xE805}, {49'379, 0xC959, 0x05, 0xF245},
                                    {49'386, 0xC959, 0x06, 0xF2A5}, {49'393, 0xC959, 0x07, 0xF305}};
    // Matches the whole seven-byte text store, including its variable, before replacing the text
    // operand.
    const auto text_at = [&](u64 position, u16 old, u8 variable, u16 now) {
        if (!s.Holds(position, {0x16, static_cast<u8>(old >> 8), static_cast<u8>(old), 0x09, 0xE0, variable, 0x43})) {
            return false;
        }
        s.WriteBE16(position + 1, now);
        return true;
    };
    for (const ItemText& t : kItems) {
        if (!text_at(t.position, t.old, t.variable, t.now)) {
            return false;
        }
    }
    // AppendEntryFocusBlock computes these names from a 16-byte stride, so the stride is confirmed
    // for all six.
    for (u32 n = 1; n <= 6; ++n) {
        if (!s.HoldsText(68'714 + 16 * (n - 1), fmt::format("menuItem{}Select", n))) {
            return false;
        }
    }
    // Closes the focus rings around the new records: moves that went to 5'348 (0x14E4) now reach
    // the last new entry, and those to 5'192 (0x1448) the first. The second list gets e[3] at both
    // ends.
    if (!text_at(49'977, 0xC959, 0x04, 0xF365) || !Retarget(s, 49'676, 0x14E4, e[2]) ||
        !Retarget(s, 49'930, 0x1448, e[0]) || !Retarget(s, 50'276, 0x15A8, e[3]) ||
        !Retarget(s, 50'584, 0x1534, e[3])) {
        return false;
    }

    Code t = s.Begin();
    for (const OptionsEntry& entry : kEntries) {
        if (!entry.skip) {
            TextStore(t, 0xC959, static_cast<u8>(entry.item + 1));
        }
    }
    // Continues into the block that word 5'176 named until now, so its work still happens after
    // the new text stores.
    t.Branch(0xA396).End();
    s.WriteBE32(5'176, 0x02000000u | s.Append(t));

    // The seven items of the main list in focus order, indexed by item number. Item 6 wraps down
    // to (6 + 1) % 7 = 0, record 5'192; the fourth entry belongs to another list and gets its
    // neighbours directly.
    const u32 neighbours[7] = {5'192, 5'244, 5'296, 5'348, e[0], e[1], e[2]};
    for (u32 k = 0; k < 4; ++k) {
        const u32 v = kEntries[k].item;
        Code c = s.Begin();
        c.Text(0xD688).Call(0x5C).Discard().Raw({0x04, 0xE0, 0x21, 0x2F, 0x17, 0x00, 0x06});
        // Each entry owns two adjacent command numbers: k = 0 sends -1'024 or -1'023, k = 3 sends
        // -1'018 or -1'017.
        c.Command(static_cast<s32>(2 * k) - 1'024).End().Command(static_cast<s32>(2 * k) - 1'023).End();
        const u32 command = s.Append(c);
        const bool row3 = k == 3;
        const u32 previous = row3 ? 5'544 : neighbours[v - 1];
        const u32 next = row3 ? 5'428 : neighbours[(v + 1) % 7];
        const u32 parent = row3 ? 0x1518 : 0x1424;
        // Taken from an existing record of the same list, so the new record carries the same third
        // word.
        const u32 third = Word(s, (row3 ? 5'544 : 5'348) + 12);
        const u32 gained = AppendEntryFocusBlock(s, v, true, row3, 0);
        const u32 lost = AppendEntryFocusBlock(s, v, false, row3, 0);
        const u32 up = AppendFocusMoveBlock(s, previous);
        const u32 down = AppendFocusMoveBlock(s, next);
        if (!s.WriteWords(u64{e[k]} + 4, {0x04000034, parent, third, 0x01000000u | gained, 0x02000000u | lost,
                                          0x03000000u | up, 0x800000E0, 0xEC, 0x03000000u | down, 0x800000E4, 0xF0,
                                          0x03000000u | command, 0xE9})) {
            return false;
        }
    }

    s.PadTo4();
    const u32 z2 = static_cast<u32>(s.Size());
    s.Resize(z2 + 112);
    // Three records of 28, 68 and 16 bytes fill the 112 reserved. The sizes must agree with the
    // lengths 0x1C, 0x44 and 0x10 in the header words below.
    const u32 p0 = z2 - 4, p1 = z2 + 24, q = z2 + 92;
    if (!Retarget(s, 49'781, 0x1604, p0) || !Retarget(s, 51'547, 0x161C, p1) || !Retarget(s, 51'836, 0x161C, p1) ||
        !s.Holds(50'959, {0x16, 0xC9, 0x59}) || !s.Holds(51'210, {0x47, 0x00, 0x00, 0x16, 0x1C})) {
        return false;
    }
    // 0xF3C5 + 7'652 = 70'057, the vibration label slot.
    s.WriteBE16(50'960, 0xF3C5);
    // These are the parent words of records 5'660, 5'724 and 5'788, which move under p0 with the
    // new row.
    for (const u64 position : {5'668, 5'732, 5'796}) {
        if (!HoldsWord(s, position, 0x1604)) {
            return false;
        }
        s.WriteBE32(position, p0);
    }
    s.WriteBE32(5'704, 0x03000000u | AppendFocusMoveBlock(s, p1));

    const u32 vibration = Services().vibration ? Services().vibration() : 100;
    Code v = s.Begin();
    v.Text(0xF181).Integer(0x40).Text(0xC959).Float(0.0f);
    // Position of the float operand, one byte past its opcode, kept so the slider value can be
    // found in the finished copy. It has to be taken before the Float is added, and stays valid
    // because later blocks only go on the end.
    o.slider_operand = s.PositionOf(v.Here()) + 1;
    v.Float(static_cast<float>(vibration) / 30.0f).Integer(5).Call(0x5A).Discard().EndToGame();
    const u32 slider = s.Append(v);
    Code w = s.Begin();
    // Ends with the command to 0x161C that the branch written at 51'210 displaces, so that move
    // still takes place.
    w.Branch(slider).Text(0xF181).Integer(1).Call(0x58).Discard().Command(0x161C).EndToGame();
    const u32 wo = s.Append(w);
    // The branch is encoded as if it stood at 51'210, because its operand is relative to its own
    // place. It is five bytes long, exactly like the command it replaces.
    Code to_w(s.OffsetOf(51'210));
    to_w.Branch(wo);
    std::memcpy(s.At(51'210), to_w.bytes().data(), 5);

    Code f1 = s.Begin();
    f1.Text(0xF181).Integer(1).Call(0x59).Discard().End();
    const u32 f1o = s.Append(f1);
    Code d1 = s.Begin();
    d1.Command(-2'304).End();
    const u32 d1o = s.Append(d1);
    Code d2 = s.Begin();
    d2.Command(-2'303).End();
    const u32 d2o = s.Append(d2);
    Code x1 = s.Begin();
    x1.Branch(42).Op16(0x03, 0x00BB).Integer(1).Raw({0x39, 0x17, 0x00, 0x06}).Command(0x169C).End();
    x1.Command(0x165C).End();
    const u32 x1o = s.Append(x1);
    Code y1 = s.Begin();
    y1.Text(0xD62A).Call(0x5C).Discard().Branch(slider).Command(static_cast<s32>(p1)).End();
    const u32 y1o = s.Append(y1);
    const u32 back = AppendFocusMoveBlock(s, 5'660);
    const u32 setting_word = Word(s, 6'100);
    if (!s.WriteWords(u64{p0} + 4, {0x0400001C, Word(s, 5'644), Word(s, 5'648), 0x0100A916, 0x02000000u | f1o,
                                    0x0300AA2C, 0xEB}) ||
        !s.WriteWords(u64{p1} + 4, {0x04000044, p0, setting_word, 0x0100B26F, 0x0200B29D, 0x03000000u | d1o,
                                    0x800000E6, 0xF2, 0x03000000u | d2o, 0x800000E2, 0xEE, 0x03000000u | x1o,
                                    0x800000E0, 0xEC, 0x03000000u | back, 0x800000E4, 0xF0}) ||
        !s.WriteWords(u64{q} + 4, {0x04000010, p1, setting_word, 0x01000000u | y1o})) {
        return false;
    }
    o.vibration_record = q;

    if (!s.HoldsText(68'778, "menuItem5Select")) {
        return false;
    }
    s.PadTo4();
    const u32 z3 = static_cast<u32>(s.Size());
    s.Resize(z3 + 84);
    // t0 takes 17 words (68 bytes) and t1 takes 4 (16 bytes), together the 84 reserved.
    const u32 t0 = z3 - 4, t1 = z3 + 64;
    if (!Retarget(s, 52'768, 0x180C, t0) || !Retarget(s, 52'776, 0x17C8, t0) || !Retarget(s, 53'614, 0x16FC, t0) ||
        !Retarget(s, 53'896, 0x16FC, t0)) {
        return false;
    }
    u32 values[2] = {};
    u64 references[2] = {};
    for (int i = 0; i < 2; ++i) {
        Code n = s.Begin();
        // The text operand starts one byte after its opcode. It is 0 for now;
        // WriteSilenceValueRefs fills it in once the copy exists.
        references[i] = s.PositionOf(n.Here()) + 1;
        TextStore(n, 0, 14).EndToGame();
        values[i] = s.Append(n);
    }
    o.value_references[0] = references[0];
    o.value_references[1] = references[1];
    Code l1 = s.Begin();
    // Shows the row name and the plain value, then branches to 76, the target of the branch being
    // replaced: 52'403 - 7'652 + 5 - 44'680 = 76.
    TextStore(l1, kSilenceGroup, 6).Branch(values[0]).Branch(76).EndToGame();
    const u32 l1o = s.Append(l1);
    Code to_l1(s.OffsetOf(52'403));
    to_l1.Branch(l1o);
    std::memcpy(s.At(52'403), to_l1.bytes().data(), 5);

    Code u = s.Begin();
    // Puts variables 6 and 14 back to 0xC959 before going on to 0xAF11, the block this record word
    // named before.
    TextStore(u, 0xC959, 6).Text(0xC959).Raw({0x09, 0xE0, 0x0E}).Discard().Branch(0xAF11).End();
    s.WriteBE32(5'876, 0x02000000u | s.Append(u));

    Code m1 = s.Begin();
    m1.Branch(57).Text(0xD62A).Call(0x5C).Discard().Command(-2'816).End();
    const u32 m1o = s.Append(m1);
    Code x2 = s.Begin();
    x2.Branch(42).Op16(0x03, 0x00BE).Integer(1).Raw({0x39, 0x17, 0x00, 0x06}).Command(0x180C).End();
    x2.Command(0x17C8).End();
    const u32 x2o = s.Append(x2);
    Code y2 = s.Begin();
    y2.Branch(values[1]).Command(static_cast<s32>(t0)).End();
    const u32 y2o = s.Append(y2);
    // Gaining focus branches to values[1], the selected form; losing it branches to values[0], the
    // plain form.
    const u32 i2 = AppendEntryFocusBlock(s, 5, true, false, values[1]);
    const u32 j2 = AppendEntryFocusBlock(s, 5, false, false, values[0]);
    const u32 g = AppendFocusMoveBlock(s, 5'884);
    const u32 toggle_word = Word(s, 6'168);
    if (!s.WriteWords(u64{t0} + 4, {0x04000044, 0x16E0, toggle_word, 0x01000000u | i2, 0x02000000u | j2,
                                    0x03000000u | m1o, 0x800000E6, 0x800000E2, 0x800000EE, 0x800000F2, 0xE9,
                                    0x03000000u | x2o, 0x800000E0, 0xEC, 0x03000000u | g, 0x800000E4, 0xF0}) ||
        !s.WriteWords(u64{t1} + 4, {0x04000010, t0, toggle_word, 0x01000000u | y2o})) {
        return false;
    }
    o.mute_record = t1;

    for (const u64 position : {45'197, 45'281}) {
        s.WriteBE32(position + 1, 0x1177);
        s.WriteBE32(position + 6, 5);
    }
    Code cf = s.Begin();
    cf.Raw({0x03, 0xE0, 0x01, 0x0B, 0xE0, 0x02}).Integer(5).Raw({0x3F, 0x17, 0x00, 0x0D}).Text(0xD665).Call(0x5C);
    // When the command is not sent, control goes on to 0x955B, the block that word 4'384 named
    // before.
    cf.Discard().Command(-256).End().Branch(0x955B);
    s.WriteBE32(4'384, 0x03000000u | s.Append(cf));

    const u32 size = StoredSize(s.Size());
    const u32 table = kSlotsEnd;
    // The header is settled last, when the final size is known; the table field now points behind
    // the slots.
    std::memcpy(s.At(8), &size, 4);
    std::memcpy(s.At(16), &table, 4);
    o.copy.Take(s.bytes());
    // Must follow Take, since it returns without writing while the copy is empty.
    WriteSilenceValueRefs(Services().is_muted != nullptr && Services().is_muted());
    return true;
}

} // namespace

// The length tests come first so that neither the size field nor the 17-byte mark is read past the
// end. The smallest accepted length is 59'742.
bool IsOptionsScript(const u8* block, std::size_t length) {
    constexpr std::string_view kMark = "BrightnessSetting";
    return length >= 16 && ScriptSize(block) == kOptionsScriptSize && length >= 59'725 + kMark.size() &&
           std::memcmp(block + 59'725, kMark.data(), kMark.size()) == 0;
}

// Returns true only when a complete copy has been stored. The input block is read and never
// written.
bool GrowOptionsScript(const u8* block, std::size_t length) {
    if (length < kNameTable + 1 || length > (1u << 20)) {
        return false;
    }
    Script s(block, length);
    if (!Recognized(s) || !Build(s, block, length)) {
        // Build raises the flags before its checks, so a failure has to lower them again along
        // with dropping the copy.
        OptionsCopy& o = Options();
        o.copy.Clear();
        o.entry_labels = o.vibration_label = o.confirmation_label = o.silence_labels = false;
        return false;
    }
    return true;
}

// Points both value blocks at the slots for the current state. Muted gives "Yes" at +288 plain and
// +384 selected; otherwise "No" at +96 and +192.
void WriteSilenceValueRefs(bool muted) {
    OptionsCopy& o = Options();
    if (o.copy.Empty()) {
        return;
    }
    const u16 group = o.silence_labels ? kSilenceGroup : kSilenceGroupUnwritten;
    WriteStringReference(o.copy.Data(), o.value_references[0], static_cast<u16>(group + (muted ? 288 : 96)));
    WriteStringReference(o.copy.Data(), o.value_references[1], static_cast<u16>(group + (muted ? 384 : 192)));
}

// Rewrites the texts in place, for instance after a language change. Slots have a fixed size, so
// no reference needs to move.
void WriteOptionsLabels() {
    OptionsCopy& o = Options();
    if (!o.copy.Empty()) {
        WriteLabels(o.copy.Data(), o);
    }
}

} // namespace Zeph::GameMenu
