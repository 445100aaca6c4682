#include <array>
#include <cstring>
#include <fmt/format.h>
#include <string>

#include "app/game_menu/menu_scripts.h"
#include "app/game_menu/menu_state.h"
#include "app/game_menu/script_writer.h"
#include "app/translation/translate.h"

namespace Zeph::GameMenu {

namespace {

struct TitleTexts {
    u16 empty = 0, pause_cam = 0;
    u64 trophies = 0, items[7] = {}, names[7] = {}, rows[10] = {};
    u16 enable[10] = {}, select[10] = {};
};

u16 Ref(const Script& s, u64 position) { return static_cast<u16>(s.OffsetOf(position)); }

bool NamedMainShell(const Script& s) {
    u32 table = 0, entry = 0, name = 0;
    return s.ReadLE32(16, table) && s.ReadBE32(44, entry) && s.ReadBE32(u64{8} + table + entry, name) &&
           s.HoldsText(u64{table} + name + 4, "mainShell");
}

bool Recognized(const Script& s) {
    const auto text = [&](u32 offset, std::string_view t) { return s.HoldsText(s.PositionOf(offset), t); };
    return s.Size() >= 48 && NamedMainShell(s) && text(0x8B5D, "UIMainMenuAG") && text(0x8BFC, "UIVideosSubmenuAG") &&
           text(0x973C, "[msg_B[4000]]") && text(0x974A, "[msg_B[4000]] [msg_D[4000]]") &&
           s.Holds(0x178, {0x03, 0x00, 0x0E, 0x6B}) && s.Holds(0x180, {0x03, 0x00, 0x0E, 0x9A}) &&
           s.Holds(0x188, {0x03, 0x00, 0x0E, 0xCF}) && s.HoldsAt(3790, {0x49}) && s.HoldsAt(3752, {0x17, 0x00, 0x23});
}

// H(v): the dialog opener, ending in the command v when there is one.
u32 AppendDialogBlock(Script& s, const TitleTexts& t, s32 v) {
    Code c = s.Begin();
    c.Branch(427).Text(t.pause_cam).Call(0x67).Discard().Op16(0x03, 0x00B4).Op16(0x07, 0xF0FF).Discard().Float(0.0f);
    c.Op16(0x07, 0x00B4).Discard().Text(t.empty).Integer(0x4B).Integer(1).Integer(5).Integer(4).Call(0x5E).Discard();
    if (v != 0) {
        c.Command(v);
    }
    c.End();
    return s.Append(c);
}

bool DialogRecord(Script& s, const TitleTexts& t, s32 command, u32 first_entry, u32 parent, u32 record) {
    Code z = s.Begin();
    z.End();
    const u32 zo = s.Append(z);
    Code q = s.Begin();
    q.Integer(0).Call(0x47).Integer(0).Raw({0x3F, 0x17, 0x00, 0x18}).Text(t.pause_cam).Integer(1).Call(0x68).Discard();
    q.Op16(0x03, 0xF0FF).Op16(0x07, 0x00B4).Discard().Command(command).End();
    const u32 qo = s.Append(q);
    Entries e;
    if (first_entry != 0) {
        e.Word(first_entry);
    }
    e.Entry(zo, kPrevious);
    e.Entry(zo, kNext);
    e.Entry(zo, {2, {0xE9, 0xEB}});
    e.Entry(qo, Key(0x4B));
    return s.WriteRecord(record, parent, e);
}

bool ItemRecord(Script& s, const TitleTexts& t, u32 item, u32 record, s32 previous, s32 next, s32 confirm,
                u32 dialog) {
    const FocusPair pair = AppendFocusPair(s, Ref(s, t.names[item]));
    const u32 p = AppendCommandBlock(s, 443, previous);
    const u32 n = AppendCommandBlock(s, 443, next);
    u32 c = dialog;
    if (confirm == -1'792) {
        Code code = s.Begin();
        code.Command(confirm).End();
        c = s.Append(code);
    } else if (confirm != -256) {
        c = AppendCommandBlock(s, 427, confirm);
    }
    Entries e;
    FocusEntries(e, pair);
    e.Entry(p, kPrevious);
    e.Entry(n, kNext);
    e.Entry(c, Key(0xE9));
    return s.WriteRecord(record, 248, e);
}

// The kind of a "menuItem<d>..." element name: 0 SelectD, 1 Enable, 2 Select; -1 otherwise.
int NameKind(std::string_view name, u32& digit) {
    if (name.size() < 10 || name.substr(0, 8) != "menuItem" || name[8] < '0' || name[8] > '3') {
        return -1;
    }
    digit = static_cast<u32>(name[8] - '0');
    const std::string_view rest = name.substr(9);
    return rest == "SelectD" ? 0 : rest == "Enable" ? 1 : rest == "Select" ? 2 : -1;
}

// The loaded text a reference names, when it ends inside the loaded block.
bool LoadedText(const Script& s, u64 loaded, u16 offset, std::string_view& out) {
    const u64 start = s.PositionOf(offset);
    for (u64 p = start; p < loaded; ++p) {
        if (*s.At(p) == 0) {
            out = std::string_view(reinterpret_cast<const char*>(s.At(start)), p - start);
            return true;
        }
    }
    return false;
}

bool Build(Script& s, std::size_t loaded) {
    TitleCopy& state = Title();
    TitleTexts t;
    s.Resize(kTitleGrownEnd);
    t.empty = Ref(s, s.PositionOf(s.AppendText("")));
    t.pause_cam = Ref(s, s.PositionOf(s.AppendText("HUDPauseCam")));
    t.trophies = s.AppendSlot(96);
    for (u64& slot : t.items) {
        slot = s.AppendSlot(96);
    }
    for (u64& name : t.names) {
        name = s.PositionOf(s.AppendText("menuItem0Select"));
    }
    for (u32 j = 0; j < 10; ++j) {
        t.enable[j] = static_cast<u16>(s.AppendText(fmt::format("menuItem{}Enable", j)));
        t.select[j] = static_cast<u16>(s.AppendText(fmt::format("menuItem{}Select", j)));
    }
    for (u64& slot : t.rows) {
        slot = s.AppendSlot(192);
    }
    WriteLabelSlot(s.At(t.trophies), 96, TranslateUi("Trophies"));
    s.PadTo4();

    Code a = s.Begin();
    a.Raw({0x1A, 0x08, 0xE1, 0x41}).Discard();
    for (s32 k = 0; k < 7; ++k) {
        a.TextAssignment(Ref(s, t.items[k]), k);
    }
    for (s32 k = 7; k < 10; ++k) {
        a.TextAssignment(t.empty, k);
    }
    for (s32 k = 0; k < 7; ++k) {
        a.Effect(8, t.enable[k], 1.0f);
    }
    const u64 first_item = s.PositionOf(a.Here()) + 1;
    a.Command(276).EndToGame();
    const u32 block_a = s.Append(a);

    const u32 h1 = AppendDialogBlock(s, t, 50'564);
    const u32 h0 = AppendDialogBlock(s, t, 0);
    if (!DialogRecord(s, t, 49'680, 0, 49'680, 50'564) ||
        !DialogRecord(s, t, -2'560, 0x01000000u | h0, 49'848, 50'620)) {
        return false;
    }
    if (!ItemRecord(s, t, 5, 49'628, 456, 49'680, 49'848, h1) ||
        !ItemRecord(s, t, 6, 49'680, 49'628, -1'280, -256, h1) ||
        !ItemRecord(s, t, 0, 49'732, 49'680, 276, -1'792, h1)) {
        return false;
    }

    // The game's handler at 3738, going on past the new Continue item.
    const u64 handler = s.PositionOf(3738);
    if (handler + 52 > loaded) {
        return false;
    }
    Code x = s.Begin();
    for (u64 i = 0; i < 52; ++i) {
        x.Raw({static_cast<u8>(*s.At(handler + i) + (i == 16 ? 5 : 0))});
    }
    x.Command(-2'048).End();
    const u32 redirected = s.Append(x);
    s.WriteBE32(0x180, 0x03000000u | redirected);

    {
        Entries e;
        e.Word(0x01000E6B);
        e.Entry(AppendGuardedCommandBlock(s, 443, 49'680), kPrevious);
        e.Entry(AppendGuardedCommandBlock(s, 443, 276), kNext);
        e.Entry(AppendGuardedCommandBlock(s, 0, -1'792), Key(0xE9));
        e.Entry(redirected, Key(0x14B));
        e.Entry(3791, Key(0x149));
        if (!s.WriteRecord(49'784, 49'732, e)) {
            return false;
        }
    }
    {
        Code in = s.Begin();
        in.Text(0x974A).Op16(0x09, 0xE020).Discard();
        for (s32 k = 0; k < 10; ++k) {
            in.TextAssignment(Ref(s, t.rows[k]), k);
        }
        for (s32 k = 0; k < 10; ++k) {
            in.Effect(8, t.enable[k], 1.0f);
        }
        in.Text(0x8BFC).Integer(1).Call(0x58).Discard().Command(49'876).End();
        const u32 gained = s.Append(in);
        Code out = s.Begin();
        out.Text(0x8BFC).Integer(1).Call(0x59).Discard().Text(0x973C).Op16(0x09, 0xE020).Discard().End();
        const u32 lost = s.Append(out);
        Entries e;
        FocusEntries(e, {gained, lost});
        e.Entry(AppendCommandBlock(s, 435, -512), Key(0xEB));
        if (!s.WriteRecord(49'848, 228, e)) {
            return false;
        }
    }
    for (u32 k = 0; k < 10; ++k) {
        Entries e;
        FocusEntries(e, AppendFocusPair(s, t.select[k]));
        const u32 move = 0xFFFD0000u | (16 * k);
        const u32 change = 0xFFFE0000u | (16 * k);
        e.Entry(AppendCommandBlock(s, 443, static_cast<s32>(move)), kPrevious);
        e.Entry(AppendCommandBlock(s, 443, static_cast<s32>(move + 1)), kNext);
        e.Entry(AppendCommandBlock(s, 443, static_cast<s32>(change)), kDecrease);
        e.Entry(AppendCommandBlock(s, 443, static_cast<s32>(change + 1)), kIncrease);
        if (k == 9) {
            e.Entry(AppendCommandBlock(s, 427, -768), Key(0xE9));
        }
        if (!s.WriteRecord(49'876 + 68 * k, 49'848, e)) {
            return false;
        }
    }

    // The game's own code, re-aimed at the new entries.
    Code to_a(3438);
    to_a.Branch(block_a);
    const u8* branch = to_a.bytes().data();
    if (!s.Patch(3572, {0x00, 0x00, 0x01, 0xC8}, {0xFF, 0xFF, 0xFA, 0x00}) ||
        !s.Patch(3975, {0x00, 0x00, 0x01, 0x14}, {0x00, 0x00, 0xC1, 0xDC}) ||
        !s.Patch(3438, {0x47, 0x00, 0x00, 0x01, 0x14}, {branch[0], branch[1], branch[2], branch[3], branch[4]}) ||
        !s.SwapStringReference(3413, 0x5D) || !s.SwapStringReference(3478, 0x5D)) {
        return false;
    }
    struct Redirect {
        u16 old_text;
        u32 a, b, item;
    };
    constexpr Redirect kRedirects[4] = {
        {39'810, 3'535, 3'497, 1}, {40'029, 3'634, 3'604, 2}, {40'129, 3'841, 3'811, 3}, {40'195, 3'937, 3'907, 4}};
    for (const Redirect& r : kRedirects) {
        for (const u32 at : {r.b, r.a}) {
            u16 old = 0;
            if (!s.SwapStringReference(at, 0x5D) || !s.HoldsAt(at + 8, {0x16}) ||
                !s.ReadBE16(s.PositionOf(at + 9), old) || old != r.old_text) {
                return false;
            }
            s.WriteBE16(s.PositionOf(at + 9), Ref(s, t.names[r.item]));
        }
    }
    if (!s.Holds(504, {0x03, 0x00, 0x0F, 0x8C}) || !s.Holds(1144, {0x01, 0x00, 0x1A, 0x2F}) ||
        !s.Patch(7161, {0x47, 0x00, 0x00, 0x04, 0x84}, {0x47, 0x00, 0x00, 0xC5, 0xF8})) {
        return false;
    }

    u16 select_d[5] = {};
    for (u32 k = 1; k <= 4; ++k) {
        select_d[k] = static_cast<u16>(s.AppendText(fmt::format("menuItem{}SelectD", k)));
    }
    constexpr u32 kShifted[25] = {6787, 6829, 6862, 6900, 6952, 6985, 7037, 7070, 7201, 7222, 7312, 7333, 7526,
                                  7547, 7615, 7717, 7738, 7925, 7946, 7990, 8011, 8101, 8131, 8393, 8423};
    for (const u32 at : kShifted) {
        u16 ref = 0;
        std::string_view name;
        u32 digit = 0;
        if (!s.HoldsAt(at + 8, {0x16}) || !s.ReadBE16(s.PositionOf(at + 9), ref) || s.PositionOf(ref) >= loaded ||
            !s.SwapStringReference(at, 0xB0) || !LoadedText(s, loaded, ref, name)) {
            return false;
        }
        const int kind = NameKind(name, digit);
        if (kind < 0) {
            return false;
        }
        const u16 shifted = kind == 0 ? select_d[digit + 1] : kind == 1 ? t.enable[digit + 1] : t.select[digit + 1];
        s.WriteBE16(s.PositionOf(at + 9), shifted);
    }
    if (!s.SwapStringReference(7146, 0xB0) || !s.SwapStringReference(7174, 0xB0) ||
        !s.Patch(7248, {0x47, 0x00, 0x00, 0x06, 0x90}, {0x47, 0x00, 0x00, 0xC5, 0xF8}) ||
        !s.Patch(8168, {0x47, 0x00, 0x00, 0x04, 0x84}, {0x47, 0x00, 0x00, 0xC5, 0xF8}) ||
        !s.Patch(8460, {0x47, 0x00, 0x00, 0x04, 0x84}, {0x47, 0x00, 0x00, 0xC5, 0xF8})) {
        return false;
    }

    u16 shell_texts[4];
    constexpr const char* kShellTexts[4] = {"[msg_A[8016]]", "[msg_A[8017]]", "[msg_A[8019]]", "[msg_A[8018]]"};
    for (int k = 0; k < 4; ++k) {
        shell_texts[k] = static_cast<u16>(s.AppendText(kShellTexts[k]));
    }
    Code q1 = s.Begin();
    for (s32 k = 0; k < 4; ++k) {
        q1.TextAssignment(shell_texts[k], k + 1);
    }
    q1.Effect(8, t.enable[1], 1.0f).Branch(6703).End();
    const u32 q1o = s.Append(q1);
    Code q2 = s.Begin();
    q2.TextAssignment(Ref(s, t.trophies), 0);
    for (s32 l = 1; l < 10; ++l) {
        q2.TextAssignment(t.empty, l);
    }
    q2.Effect(8, t.enable[0], 1.0f).Raw({0x04, 0x01, 0x17, 0x17, 0x00, 0x06}).Branch(q1o).End().Branch(7100).End();
    s.WriteBE32(1144, 0x01000000u | s.Append(q2));
    s.WriteBE32(504, 0x03000000u | AppendCommandBlock(s, 427, 1'128));
    {
        Entries e;
        FocusEntries(e, AppendFocusPair(s, t.select[0]));
        e.Entry(AppendShellCommandBlock(s, 1'680), kPrevious);
        e.Entry(AppendShellCommandBlock(s, 1'156), kNext);
        e.Entry(AppendCommandBlock(s, 427, -3'072), Key(0xE9));
        if (!s.WriteRecord(50'680, 1'128, e)) {
            return false;
        }
    }
    s.PadTo4();
    // Every text the new code names must be reachable by a 16-bit reference.
    if (s.OffsetOf(s.Size()) > 0xFFFF) {
        return false;
    }
    const u32 size = StoredSize(s.Size());
    std::memcpy(s.At(8), &size, 4);

    state.copy.Take(s.bytes());
    state.trophies_slot = t.trophies;
    for (int i = 0; i < 7; ++i) {
        state.item_slots[i] = t.items[i];
        state.item_names[i] = t.names[i];
    }
    for (int i = 0; i < 10; ++i) {
        state.row_slots[i] = t.rows[i];
    }
    state.first_item_operand = first_item;
    return true;
}

} // namespace

bool GrowTitleScript(const u8* block, std::size_t length) {
    if (length < 48 || length > kTitleGrownEnd) {
        return false;
    }
    Script s(block, length);
    if (!Recognized(s)) {
        return false;
    }
    return Build(s, length);
}

void WriteTrophiesLabel() {
    TitleCopy& t = Title();
    if (!t.copy.Empty()) {
        WriteLabelSlot(t.copy.Data() + t.trophies_slot, 96, TranslateUi("Trophies"));
    }
}

} // namespace Zeph::GameMenu
