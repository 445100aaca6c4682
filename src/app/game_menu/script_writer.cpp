/*
 * Provides the byte-level tools for extending a menu script: Code encodes instructions, Script
 * holds an editable copy of a block with checked reads, and GrownCopy owns the finished bytes. A
 * Code takes its start offset from Script::Begin, and Append places it at the end and returns that
 * offset, so blocks must be built and appended one at a time. Instruction operands and record
 * words are big-endian, while the header fields are little-endian. Code refers to offsets from the
 * code base, whereas Script's read and write methods take positions in the block.
 */
#include "app/game_menu/script_writer.h"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace Zeph::GameMenu {

namespace {

u32 LoadLE32(const u8* p) {
    return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24;
}

void PutBE32(Bytes& out, u32 v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<u8>(v >> shift));
    }
}

} // namespace

// Reads bytes 8 to 11 without a length, so the caller must know the block has at least 12.
u32 ScriptSize(const u8* block) { return LoadLE32(block + 8); }

// One handler word is followed by the keys that trigger it, so a single handler can serve several
// keys.
void Entries::Entry(u32 handler, Keys keys) {
    words.push_back(0x03000000u | handler);
    for (u32 i = 0; i < keys.count; ++i) {
        words.push_back(keys.words[i]);
    }
}

Code& Code::Raw(std::initializer_list<u8> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

Code& Code::Op16(u8 op, u16 value) {
    return Raw({op, static_cast<u8>(value >> 8), static_cast<u8>(value)});
}

Code& Code::Op32(u8 op, u32 value) {
    bytes_.push_back(op);
    PutBE32(bytes_, value);
    return *this;
}

Code& Code::Float(float x) { return Op32(0x00, std::bit_cast<u32>(x)); }

// The operand counts from the end of the five-byte instruction. A branch at offset 100 to 42
// stores 42 - 100 - 5 = -63, which unsigned wraparound encodes as 0xFFFFFFC1.
Code& Code::Branch(u32 target) { return Op32(0x4A, target - Here() - 5); }

Code& Code::TextAssignment(u16 text, s32 item) { return Text(text).Integer(item).Op16(0x11, 0xE0F0).Discard(); }

Code& Code::Effect(s32 mode, u16 text, float x) {
    // Five values are pushed, and the Integer(5) after them is their count for the call; adding a
    // value means raising it.
    return Text(0x8BFC).Integer(mode).Text(text).Float(4.0f).Float(x).Integer(5).Call(0x5A).Discard();
}

Script::Script(const u8* block, std::size_t length) : bytes_(block, block + length) {
    // For a header field of 7'648 the base is 7'652. Blocks under 16 bytes get base 0 instead of a
    // read past their end.
    code_base_ = length >= 16 ? LoadLE32(block + 12) + 4 : 0;
}

bool Script::Holds(u64 position, const u8* data, std::size_t n) const {
    // Subtracting from the size instead of adding to the position keeps a huge position from
    // wrapping around and passing.
    return position <= bytes_.size() && n <= bytes_.size() - position &&
           std::memcmp(bytes_.data() + position, data, n) == 0;
}

bool Script::HoldsText(u64 position, std::string_view text) const {
    // The zero after the text is required too, so a longer string that merely starts with it does
    // not match.
    return Holds(position, reinterpret_cast<const u8*>(text.data()), text.size()) &&
           Holds(position + text.size(), {0});
}

// On failure the output is left untouched, so callers may preset a default.
bool Script::ReadBE32(u64 position, u32& out) const {
    if (position > bytes_.size() || bytes_.size() - position < 4) {
        return false;
    }
    const u8* p = bytes_.data() + position;
    out = u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3];
    return true;
}

bool Script::ReadBE16(u64 position, u16& out) const {
    if (position > bytes_.size() || bytes_.size() - position < 2) {
        return false;
    }
    out = static_cast<u16>(bytes_[position] << 8 | bytes_[position + 1]);
    return true;
}

bool Script::ReadLE32(u64 position, u32& out) const {
    if (position > bytes_.size() || bytes_.size() - position < 4) {
        return false;
    }
    out = LoadLE32(bytes_.data() + position);
    return true;
}

bool Script::WriteWords(u64 position, const std::vector<u32>& words) {
    // Whole words are counted by division: 30 bytes left hold 7. The check covers the full list
    // before the first write, so a failure changes nothing. The space must already be reserved.
    if (position > bytes_.size() || (bytes_.size() - position) / 4 < words.size()) {
        return false;
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        WriteBE32(position + 4 * i, words[i]);
    }
    return true;
}

// Does no range check; the position and the three bytes after it must already exist.
void Script::WriteBE32(u64 position, u32 value) {
    for (int i = 0; i < 4; ++i) {
        bytes_[position + i] = static_cast<u8>(value >> (24 - 8 * i));
    }
}

void Script::WriteBE16(u64 position, u16 value) {
    bytes_[position] = static_cast<u8>(value >> 8);
    bytes_[position + 1] = static_cast<u8>(value);
}

// Returns a code offset, ready to be used as a reference, while AppendSlot returns a block
// position.
u32 Script::AppendText(std::string_view text) {
    const u32 offset = OffsetOf(bytes_.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return offset;
}

u64 Script::AppendSlot(std::size_t n) {
    const u64 position = bytes_.size();
    bytes_.resize(bytes_.size() + n, 0);
    return position;
}

// Valid only if the block was begun at the present end. Bytes added in between would leave its
// start offset and branches wrong.
u32 Script::Append(const Code& code) {
    bytes_.insert(bytes_.end(), code.bytes().begin(), code.bytes().end());
    return code.Start();
}

// The length stored in the header word includes the three leading words: 4 entries give 12 + 16 =
// 28, or 0x1C. The record offset is four below the position written, and the space must be
// reserved beforehand.
bool Script::WriteRecord(u32 record, u32 parent, const Entries& entries) {
    const u64 n = entries.words.size();
    const u64 position = u64{record} + 4;
    const u64 length = 12 + 4 * n;
    if (position > bytes_.size() || bytes_.size() - position < length) {
        return false;
    }
    WriteBE32(position, 0x04000000u | static_cast<u32>(length));
    WriteBE32(position + 4, parent);
    const u8 tag[4] = {0x00, 0x00, 0x02, 0x8C};
    std::memcpy(bytes_.data() + position + 8, tag, 4);
    for (u64 i = 0; i < n; ++i) {
        WriteBE32(position + 12 + 4 * i, entries.words[i]);
    }
    return true;
}

bool Script::SwapStringReference(u32 at, u8 expected) {
    if (!Holds(PositionOf(at), {0x16, 0x8B, expected})) {
        return false;
    }
    // Changes just the low byte of the reference, giving 0x8BFC, the text that Effect also pushes.
    bytes_[PositionOf(at) + 2] = 0xFC;
    return true;
}

bool Script::Patch(u32 at, std::initializer_list<u8> expected, std::initializer_list<u8> replacement) {
    // Holds runs first, so the subtraction cannot underflow. The replacement may be longer than
    // the expected bytes and then overwrites what follows; nothing is shifted.
    if (!Holds(PositionOf(at), expected) || replacement.size() > bytes_.size() - PositionOf(at)) {
        return false;
    }
    std::memcpy(bytes_.data() + PositionOf(at), replacement.begin(), replacement.size());
    return true;
}

FocusPair AppendFocusPair(Script& script, u16 text) {
    Code gained = script.Begin();
    gained.Effect(8, text, 0.0f).End();
    const u32 g = script.Append(gained);
    // Begun only after the first block is appended, because its start offset depends on the new
    // end.
    Code lost = script.Begin();
    lost.Effect(9, text, 0.0f).End();
    return {g, script.Append(lost)};
}

u32 AppendCommandBlock(Script& script, u32 target, s32 v) {
    Code code = script.Begin();
    code.Branch(target).Command(v).End();
    return script.Append(code);
}

u32 AppendGuardedCommandBlock(Script& script, u32 target, s32 v) {
    Code code = script.Begin();
    // The last byte differs by five, the length of the Branch present in only one variant. Adding
    // instructions before End means adjusting it.
    if (target != 0) {
        code.Raw({0x04, 0xE1, 0x40, 0x2F, 0x17, 0x00, 0x0A}).Branch(target);
    } else {
        code.Raw({0x04, 0xE1, 0x40, 0x2F, 0x17, 0x00, 0x05});
    }
    code.Command(v).End();
    return script.Append(code);
}

u32 AppendShellCommandBlock(Script& script, s32 v) {
    Code code = script.Begin();
    code.Raw({0x04, 0x01, 0x17, 0x17, 0x00, 0x0A}).Branch(443).Command(v).End();
    return script.Append(code);
}

void FocusEntries(Entries& entries, FocusPair pair) {
    entries.Word(0x01000000u | pair.gained);
    entries.Word(0x02000000u | pair.lost);
}

void WriteLabelSlot(u8* slot, std::size_t slot_size, std::string_view text) {
    // One byte stays reserved for the terminator, so slot_size must be at least 1. A 100-byte text
    // in a 96-byte slot is cut at 95, or at 94 if byte 95 continues a character begun there.
    std::size_t cut = std::min(text.size(), slot_size - 1);
    if (cut < text.size()) {
        // Never split a character: the byte at the cut must start one.
        while (cut > 0 && (static_cast<u8>(text[cut]) & 0xC0) == 0x80) {
            --cut;
        }
    }
    if (cut > 0) {
        std::memcpy(slot, text.data(), cut);
    }
    // Clearing the whole remainder ends the text and removes the tail of a longer label written
    // earlier.
    std::memset(slot + cut, 0, slot_size - cut);
}

// The memory comes from aligned_alloc and therefore has to go back through free, not delete.
void GrownCopy::Free::operator()(u8* p) const { std::free(p); }

void GrownCopy::Take(const Bytes& bytes) {
    // aligned_alloc wants a size that is a multiple of the alignment, so 70'001 bytes become
    // 70'016. The extra bytes are zeroed below.
    const std::size_t capacity = (bytes.size() + 31) & ~std::size_t{31};
    u8* p = static_cast<u8*>(std::aligned_alloc(32, capacity == 0 ? 32 : capacity));
    std::memcpy(p, bytes.data(), bytes.size());
    std::memset(p + bytes.size(), 0, capacity - bytes.size());
    // Releases the previous copy, so pointers obtained from it earlier become invalid.
    data_.reset(p);
    size_ = bytes.size();
    capacity_ = capacity;
}

void GrownCopy::Clear() {
    data_.reset();
    size_ = 0;
    capacity_ = 0;
}

// Position is that of the operand's high byte, not of the opcode before it, and there is no range
// check.
void WriteStringReference(u8* block, u64 position, u16 offset) {
    block[position] = static_cast<u8>(offset >> 8);
    block[position + 1] = static_cast<u8>(offset);
}

} // namespace Zeph::GameMenu
