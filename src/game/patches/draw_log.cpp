/*
 * Turns the game's own command stream into log records. Each draw probe first lets the game's
 * routine write its packet; RecordDraw then replays the words written since that buffer's last
 * record into a register shadow and copies the state out of it. Shadows belong to one thread and
 * need no lock, while the ring behind Push is common to the recording threads and DrawLogWriter. A
 * shadow is right only if a buffer's words are followed in order, chunk by chunk, which is why
 * resume and current_chunk are carried from one record to the next.
 */
#include "game/patches/draw_log.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <unistd.h>

#include "game/patches/capture_writer.h"
#include "game/patches/game_memory.h"
#include "game/patches/hooks.h"

namespace Zeph::Probes {

namespace {

using Patches::Field;

// Bounds the shadowed offsets. The highest one read is 576 + 15 = 591, the last of the compute
// user data, so the readers need no check of their own.
constexpr u32 kShRegisters = 608;
constexpr u32 kChainLimit = 4096;
constexpr u64 kCommandMemory = 0x1a79080;
constexpr u64 kCommandMemorySize = 0x1a79088;
constexpr u8 kSetShReg = 0x76;
constexpr u8 kSetContextReg = 0x69;
// The context registers kept, in record order; register i sets written bit i.
constexpr u32 kContextRegisters[12] = {142, 143, 512, 514, 515, 517, 480, 267, 268, 269, 792, 18};

// What one command buffer has set so far. resume is where the next replay starts and belongs to
// current_chunk; the written marks tell a register set to 0 from one not seen yet.
struct RegisterShadow {
    u64 owner = 0;
    u64 first_chunk = 0;
    u64 current_chunk = 0;
    u64 resume = 0;
    std::array<u32, kShRegisters> sh{};
    std::array<bool, kShRegisters> sh_written{};
    std::array<u32, 12> context{};
    u32 context_written = 0;

    void Reset(u64 buffer, u64 first) {
        *this = {};
        owner = buffer;
        first_chunk = current_chunk = first;
        // A chunk opens with a dword holding its length, so its packets begin 4 bytes in.
        resume = first + 4;
    }
};

// Lets a thread alternate between four buffers without replaying them; next is the slot given up
// when a fifth appears.
struct ThreadShadows {
    std::array<RegisterShadow, 4> slots;
    u32 next = 0;
};
thread_local std::unique_ptr<ThreadShadows> t_shadows;

bool InCommandMemory(u64 address, u64 bytes) {
    const u64 begin = *Patches::GameAt<u64>(kCommandMemory);
    const u64 size = *Patches::GameAt<u64>(kCommandMemorySize);
    // Subtracts instead of adding, so a high address cannot wrap. With size 0x100, 8 bytes at
    // offset 0xF8 pass and 8 bytes at 0xFC fail.
    return address >= begin && address - begin <= size && bytes <= size - (address - begin);
}

// The packets in [from, to) into the shadow.
void ShadowCommandWords(RegisterShadow& slot, u64 from, u64 to) {
    u64 at = from;
    while (at + 4 <= to) {
        const u32 header = Field<u32>(at, 0);
        // Only a header with both top bits set is read as having a count and an opcode; other
        // dwords are stepped over one at a time.
        if (header < 0xC0000000u) {
            at += 4;
            continue;
        }
        // The count is one less than the payload dwords, and the header adds one more. 0xC0027600
        // has count 2 and spans 4 dwords: the header, the first register and two values.
        const u64 count = (header >> 16) & 0x3FFF;
        const u64 end = at + 4 * (count + 2);
        if (end > to) {
            return;
        }
        const u8 opcode = static_cast<u8>(header >> 8);
        if (opcode == kSetShReg || opcode == kSetContextReg) {
            const u32 first = Field<u32>(at, 4) & 0xFFFF;
            for (u64 i = 0; i < count; ++i) {
                const u32 reg = first + static_cast<u32>(i);
                const u32 value = Field<u32>(at, 8 + 4 * i);
                if (opcode == kSetShReg) {
                    if (reg < kShRegisters) {
                        slot.sh[reg] = value;
                        slot.sh_written[reg] = true;
                    }
                    continue;
                }
                for (u32 k = 0; k < 12; ++k) {
                    if (kContextRegisters[k] == reg) {
                        slot.context[k] = value;
                        slot.context_written |= 1u << k;
                    }
                }
            }
        }
        at = end;
    }
}

// The user-data registers [first, first + 16) and their written bits.
void UserData(const RegisterShadow& slot, u32 first, u32 out[16], u32& written) {
    written = 0;
    for (u32 i = 0; i < 16; ++i) {
        out[i] = slot.sh[first + i];
        written |= slot.sh_written[first + i] ? 1u << i : 0;
    }
}

// The register pair holds the address without its low 8 bits: low = 0x123456 and high = 0 give
// 0x12345600.
u64 Program(const RegisterShadow& slot, u32 low) {
    return ((u64{slot.sh[low + 1]} << 32) | slot.sh[low]) << 8;
}

// Gives the address in the same form as Program, so code and program of a record can be compared
// directly. A null binding or shader gives 0.
u64 CodeAddress(u64 binding) {
    const u64 shader = binding != 0 ? Field<u64>(binding, 0) : 0;
    return shader == 0 ? 0 : (u64{Field<u32>(shader, 12)} << 40) | (u64{Field<u32>(shader, 8)} << 8);
}

u32 BindingMask(u64 binding) {
    if (binding == 0) {
        return 0;
    }
    u32 mask = 0;
    for (const u64 at : {0x0f, 0x10, 0x11, 0x12, 0x13, 0x15, 0x16, 0x17}) {
        const u8 v = Field<u8>(binding, at);
        if (v < 16) {
            // Marks two neighbouring registers: v = 4 gives 0x30.
            mask |= 3u << v;
        }
    }
    if (const u8 first = Field<u8>(binding, 0x1b); first < 16) {
        // The cap keeps the mask within 16 registers; first = 2 with count 3 gives 7 << 2 = 0x1C.
        const u32 count = std::min<u32>(Field<u8>(binding, 0x1c), 16);
        mask |= ((1u << count) - 1) << first;
    }
    constexpr std::pair<u64, u32> kTables[5] = {{0x2a, 8}, {0x6a, 8}, {0xaa, 4}, {0xea, 4}, {0x12a, 4}};
    for (const auto& [at, span] : kTables) {
        for (u64 i = 0; i < 32; ++i) {
            const s16 entry = Field<s16>(binding, at + 2 * i);
            // Entries of -1 and above are passed over; a lower one has its register in the low
            // four bits. 0x8004 is negative as s16, so with span 4 it marks bits 4 to 7.
            if (entry < -1) {
                mask |= ((1u << span) - 1) << (entry & 15);
            }
        }
    }
    return mask;
}

void Push(const DrawLogRecord& record) {
    DrawLogRingType::Record bytes;
    std::memcpy(bytes.data(), &record, sizeof(record));
    DrawLogRing().Push(bytes);
}

using Call6 = u64 (*)(u64, u64, u64, u64, u64, u64);

u64 ProbeDraw(u64 trampoline, u32 kind, u32 length, u8 opcode, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    // The packet and the advanced write pointer exist only once the game's routine has returned.
    const u64 r = reinterpret_cast<Call6>(trampoline)(a0, a1, a2, a3, a4, a5);
    RecordDraw(a0, kind, length, opcode);
    return r;
}

} // namespace

DrawLogRingType& DrawLogRing() {
    // Allocated once and never freed, so a thread still pushing at process exit does not meet a
    // destroyed ring.
    static DrawLogRingType* ring = new DrawLogRingType;
    return *ring;
}

// Finds the packet by counting back from the write pointer at buffer + 0x10, so it must run before
// anything more is written; length 8 means 32 bytes back.
void RecordDraw(u64 buffer, u32 kind, u32 length, u8 opcode) {
    DrawLogRecord record{};
    const u64 w = Field<u64>(buffer, 0x10);
    u64 packet = w - 4 * u64{length};
    // On a mismatch packet becomes the write pointer itself, so the replay below takes in all the
    // new words.
    if (static_cast<u8>(Field<u32>(packet, 0) >> 8) != opcode) {
        packet = w;
        record.flags |= 2;
    }
    if (!t_shadows) {
        t_shadows = std::make_unique<ThreadShadows>();
    }
    ThreadShadows& shadows = *t_shadows;
    const u64 first = Field<u64>(buffer, 0x40);
    const u64 current = Field<u64>(buffer, 0);
    auto owned = std::find_if(shadows.slots.begin(), shadows.slots.end(),
                              [&](const RegisterShadow& s) { return s.owner == buffer; });
    if (owned == shadows.slots.end()) {
        // New buffers take the slots in turn. One that was pushed out and returns starts at its
        // first chunk again and rebuilds its state by walking the chain.
        owned = shadows.slots.begin() + shadows.next;
        shadows.next = (shadows.next + 1) % 4;
        owned->Reset(buffer, first);
    }
    RegisterShadow& slot = *owned;
    // A different first chunk means the buffer was begun anew, so registers from its earlier
    // contents must not carry over.
    if (slot.first_chunk != first) {
        slot.Reset(buffer, first);
    }
    if (slot.current_chunk == current) {
        ShadowCommandWords(slot, slot.resume, packet);
    } else {
        bool reached = false;
        u64 chunk = slot.current_chunk;
        // Replays each chunk left behind up to its link, then follows the link. The limit ends the
        // walk on a circular chain, and the range checks come before each read of a length or
        // link.
        for (u32 i = 0; i < kChainLimit && InCommandMemory(chunk, 4); ++i) {
            const u64 length_dwords = Field<u32>(chunk, 0);
            // The 8-byte address of the next chunk follows the counted dwords: a length of 0x100
            // puts it at chunk + 0x400.
            const u64 link = chunk + 4 * length_dwords;
            if (length_dwords == 0 || !InCommandMemory(link, 8)) {
                break;
            }
            ShadowCommandWords(slot, slot.resume, link);
            chunk = Field<u64>(link, 0);
            slot.resume = chunk + 4;
            if (chunk == current) {
                ShadowCommandWords(slot, chunk + 4, packet);
                reached = true;
                break;
            }
        }
        if (!reached) {
            record.flags |= 1;
        }
        slot.current_chunk = current;
    }
    slot.resume = w;

    record.packet = packet;
    record.buffer = buffer;
    record.kind = kind;
    record.thread = static_cast<u32>(gettid());
    record.word64 = Field<u32>(buffer, 0x64);
    // A dispatch fills only the second stage's program and user data; its code addresses and
    // binding masks stay zero from the initialiser.
    if (kind == 3) {
        record.program[1] = Program(slot, 524);
        UserData(slot, 576, record.user[1], record.user_written[1]);
    } else {
        const u64 bindings[2] = {Field<u64>(buffer, 0x98), Field<u64>(buffer, 0x260)};
        constexpr u32 kProgram[2] = {8, 72};
        constexpr u32 kUser[2] = {12, 76};
        for (int stage = 0; stage < 2; ++stage) {
            record.code[stage] = CodeAddress(bindings[stage]);
            record.program[stage] = Program(slot, kProgram[stage]);
            UserData(slot, kUser[stage], record.user[stage], record.user_written[stage]);
            record.binding_mask[stage] = BindingMask(bindings[stage]);
        }
    }
    constexpr u64 kWords[8] = {0x48, 0x4c, 0x54, 0x58, 0x5c, 0x60, 0x68, 0x6c};
    for (int i = 0; i < 8; ++i) {
        record.words[i] = Field<u32>(buffer, kWords[i]);
    }
    std::copy(slot.context.begin(), slot.context.end(), record.context);
    record.context_written = slot.context_written;
    Push(record);
}

void ResetDrawShadowsForTest() { t_shadows.reset(); }

u64 DrawProbe1(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    return ProbeDraw(ZephTrampoline_DrawProbe1, 1, 8, 0x27, a0, a1, a2, a3, a4, a5);
}
u64 DrawProbe2(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    return ProbeDraw(ZephTrampoline_DrawProbe2, 2, 5, 0x2D, a0, a1, a2, a3, a4, a5);
}
u64 DrawProbe3(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    return ProbeDraw(ZephTrampoline_DrawProbe3, 3, 7, 0x15, a0, a1, a2, a3, a4, a5);
}

u64 FrameMarkProbe(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
    DrawLogRecord record{};
    // The counter's value before the routine goes into packet and the value after it into buffer,
    // so the pair shows how far it moved.
    record.packet = *Patches::GameAt<u64>(0x1a78b98);
    const u64 r = reinterpret_cast<Call6>(ZephTrampoline_FrameMarkProbe)(a0, a1, a2, a3, a4, a5);
    record.buffer = *Patches::GameAt<u64>(0x1a78b98);
    record.kind = 4;
    record.thread = static_cast<u32>(gettid());
    Push(record);
    return r;
}

void DrawLogWriter(std::stop_token stop, const std::filesystem::path& path) {
    WriteCapture(stop, path, kDrawLogMagic, DrawLogRing(), std::chrono::milliseconds(2), [] {},
                 [](FILE* file, u64 lost) {
                     // Has the full record size, so a reader can keep its fixed 320-byte step and
                     // stop at kind 5.
                     DrawLogRecord closing{};
                     closing.packet = lost;
                     closing.kind = 5;
                     std::fwrite(&closing, 1, sizeof(closing), file);
                 });
}

} // namespace Zeph::Probes
