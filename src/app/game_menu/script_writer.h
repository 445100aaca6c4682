#pragma once
// The byte forms the runtime writes into the game's compiled menu scripts: a script block being
// grown, its header fields, the instructions and binding records it emits, and the label slots.
// Every read of loaded bytes is bounds-checked: the scripts are outside data.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "orbis/common/types.h"

namespace Zeph::GameMenu {

using Bytes = std::vector<u8>;

// The header's size field. The game counts it, like record numbers and the code base, from block
// position 4: a recognised options script says 78,590 and holds 78,594 bytes (its name table
// starts at 69,672 and 8,922 bytes follow), and a grown copy stores its length minus 4. Both
// builders read and write the field through these.
u32 ScriptSize(const u8* block); // the field as stored
inline u64 ScriptLength(u32 size) {
    return u64{size} + 4;
}
inline u32 StoredSize(u64 length) {
    return static_cast<u32>(length - 4);
}

// Key words of binding-record entries: the pairs bound to previous, next, decrease and increase.
struct Keys {
    u32 count;
    u32 words[2];
};
inline constexpr Keys kPrevious{2, {0x800000E0, 0xEC}};
inline constexpr Keys kNext{2, {0x800000E4, 0xF0}};
inline constexpr Keys kDecrease{2, {0x800000E6, 0xF2}};
inline constexpr Keys kIncrease{2, {0x800000E2, 0xEE}};
inline constexpr Keys Key(u32 word) {
    return {1, {word, 0}};
}

// The entry list of a binding record.
struct Entries {
    std::vector<u32> words;
    void Word(u32 w) { words.push_back(w); }
    // 0x03000000 OR handler, then its keys.
    void Entry(u32 handler, Keys keys);
};

// An instruction vector that knows the script offset its first byte will have, so branches can be
// encoded relative to themselves.
class Code {
public:
    explicit Code(u32 start) : start_(start) {}
    u32 Here() const { return start_ + static_cast<u32>(bytes_.size()); }
    u32 Start() const { return start_; }
    const Bytes& bytes() const { return bytes_; }

    Code& Raw(std::initializer_list<u8> bytes);
    Code& Op16(u8 op, u16 value); // the 3-byte forms
    Code& Integer(s32 v) { return Op32(0x01, static_cast<u32>(v)); }
    Code& Float(float x);
    Code& Command(s32 v) { return Op32(0x47, static_cast<u32>(v)); }
    Code& Call(u16 routine) { return Op16(0x13, routine); }
    Code& Text(u16 offset) { return Op16(0x16, offset); }
    Code& Discard() { return Raw({0x43}); }
    Code& End() { return Raw({0x49}); }
    Code& EndToGame() { return Raw({0x4B}); }
    // 4A (target - here - 5), two's complement for an earlier target.
    Code& Branch(u32 target);
    Code& TextAssignment(u16 text, s32 item);
    Code& Effect(s32 mode, u16 text, float x);
    Code& Append(const Code& other) {
        bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
        return *this;
    }

private:
    Code& Op32(u8 op, u32 value);
    u32 start_;
    Bytes bytes_;
};

// A grown copy of a script block under construction. Positions are byte offsets in the block;
// script offsets count from the code base.
class Script {
public:
    Script(const u8* block, std::size_t length);

    std::size_t Size() const { return bytes_.size(); }
    u32 CodeBase() const { return code_base_; }
    u32 OffsetOf(u64 position) const { return static_cast<u32>(position - code_base_); }
    u64 PositionOf(u32 offset) const { return u64{code_base_} + offset; }
    u8* At(u64 position) { return bytes_.data() + position; }
    const u8* At(u64 position) const { return bytes_.data() + position; }
    Bytes& bytes() { return bytes_; }

    // Whether the bytes at a block position (or script offset) equal these; false past the end.
    bool Holds(u64 position, const u8* data, std::size_t n) const;
    bool Holds(u64 position, std::initializer_list<u8> data) const { return Holds(position, data.begin(), data.size()); }
    bool HoldsText(u64 position, std::string_view text) const; // with its NUL
    bool HoldsAt(u32 offset, std::initializer_list<u8> data) const { return Holds(PositionOf(offset), data); }
    // Big-endian words; false when out of bounds.
    bool ReadBE32(u64 position, u32& out) const;
    bool ReadBE16(u64 position, u16& out) const;
    bool ReadLE32(u64 position, u32& out) const;
    void WriteBE32(u64 position, u32 value);
    void WriteBE16(u64 position, u16 value);

    u32 AppendText(std::string_view text); // its script offset
    u64 AppendSlot(std::size_t n);         // its block position
    void Resize(std::size_t n) { bytes_.resize(n, 0); }
    void PadTo4() { Resize((bytes_.size() + 3) & ~std::size_t{3}); }
    Code Begin() const { return Code(OffsetOf(bytes_.size())); }
    u32 Append(const Code& code); // its script offset; `code` must have been begun at the end

    // Writes record `record` (at block position record + 4); false when it does not fit.
    bool WriteRecord(u32 record, u32 parent, const Entries& entries);
    // Big-endian words from a block position; false when they do not fit.
    bool WriteWords(u64 position, const std::vector<u32>& words);
    // `16 8B <expected>` at script offset `at` becomes `16 8B FC`.
    bool SwapStringReference(u32 at, u8 expected);
    // Writes `replacement` at script offset `at` only over `expected`.
    bool Patch(u32 at, std::initializer_list<u8> expected, std::initializer_list<u8> replacement);

private:
    Bytes bytes_;
    u32 code_base_ = 0;
};

// Appends the two focus blocks, Effect(8, s, 0.0) + 49 and Effect(9, s, 0.0) + 49; their script
// offsets become a record's 0x01 and 0x02 entries.
struct FocusPair {
    u32 gained;
    u32 lost;
};
FocusPair AppendFocusPair(Script& script, u16 text);
// 4A to target, 47 v, 49.
u32 AppendCommandBlock(Script& script, u32 target, s32 v);
// Without a target (0) the guard's other form and no branch.
u32 AppendGuardedCommandBlock(Script& script, u32 target, s32 v);
u32 AppendShellCommandBlock(Script& script, s32 v);
// The 0x01 and 0x02 words of a focus pair.
void FocusEntries(Entries& entries, FocusPair pair);

// Copies `text` into a 96- or 192-byte slot, cut back to a whole UTF-8 character so that at least
// one zero byte ends the slot, and zero-fills the rest.
void WriteLabelSlot(u8* slot, std::size_t slot_size, std::string_view text);

// A finished copy: a 32-byte aligned buffer kept until exit. Empty means "not recognised".
class GrownCopy {
public:
    bool Empty() const { return size_ == 0; }
    u8* Data() const { return data_.get(); }
    std::size_t Size() const { return size_; }
    std::size_t Capacity() const { return capacity_; }
    void Take(const Bytes& bytes);
    void Clear();

private:
    struct Free {
        void operator()(u8* p) const;
    };
    std::unique_ptr<u8[], Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The big-endian u16 operand of a string reference at a block position.
void WriteStringReference(u8* block, u64 position, u16 offset);

} // namespace Zeph::GameMenu
