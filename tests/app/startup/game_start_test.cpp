// The memory parameters the game start reads from the executable's process parameters.
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "app/startup/game_start.h"

namespace {

// A process-parameter record in host memory; every byte of `memory` is readable.
struct Params {
    // The size never changes after construction, so addresses taken from Base() and stored inside
    // the buffer stay valid.
    std::vector<u8> memory = std::vector<u8>(0x400, 0);
    u64 Base() const { return reinterpret_cast<u64>(memory.data()); }
    void Put(u64 offset, u64 value) { std::memcpy(memory.data() + offset, &value, 8); }
    void PutByte(u64 offset, u8 value) { memory[offset] = value; }
};

// Accepts a range that ends exactly at the end of the buffer. The context pointer carries the
// Params object, as a plain function pointer cannot capture it.
bool Readable(u64 address, u64 size, void* context) {
    const auto* p = static_cast<const Params*>(context);
    return address >= p->Base() && address + size <= p->Base() + p->memory.size();
}

TEST(GameStart, MemoryParametersFromTheProcessParameters) {
    // Sizes decide which fields count. The pointer at 0x40 needs a parameter size of 0x48, so 0x40
    // hides the memory record. Within that record, 0x18 bytes just cover the flexible-size pointer
    // at 0x10, and 0x2F bytes cut the second flag's pointer at 0x28 by one byte.
    struct Case {
        const char* what;
        u64 size;
        u64 sdk;
        bool with_record;
        u64 record_size;
        u64 flexible; // 0: no flexible-size pointer
        u8 ext1, ext2;
        Zeph::GameMemoryParams expected;
    } cases[] = {
        {"a short record: 512 MiB, flags off before SDK 5", 0x40, 0x4000000, true, 0x30, 0x10000000, 1, 1,
         {0x20000000, false, false}},
        {"a short record: flags on from SDK 5", 0x40, 0x5000000, true, 0x30, 0x10000000, 0, 0, {0x20000000, true, true}},
        {"flexible size plus 64 MiB", 0x48, 0x4000000, true, 0x18, 0x10000000, 1, 1, {0x14000000, false, false}},
        {"flags from the memory record", 0x48, 0x4000000, true, 0x30, 0x10000000, 1, 0, {0x14000000, true, false}},
        {"second flag needs 0x30 bytes", 0x48, 0x4000000, true, 0x2F, 0, 1, 1, {0x20000000, true, false}},
        {"no memory record", 0x48, 0x4000000, false, 0, 0, 1, 1, {0x20000000, false, false}},
    };
    for (const Case& c : cases) {
        Params p;
        p.Put(0, c.size);
        p.Put(0x10, c.sdk);
        const u64 record = p.Base() + 0x100;
        if (c.with_record) {
            // With no record this pointer stays zero, as does the flexible-size pointer below when
            // the case gives 0.
            p.Put(0x40, record);
            p.Put(0x100, c.record_size);
            if (c.flexible != 0) {
                p.Put(0x200, c.flexible);
                // The record holds a pointer to the size, not the size itself. The value
                // 0x10000000 plus 64 MiB (0x4000000) gives the expected 0x14000000.
                p.Put(0x110, p.Base() + 0x200);
            }
            p.PutByte(0x300, c.ext1);
            p.PutByte(0x301, c.ext2);
            p.Put(0x118, p.Base() + 0x300);
            p.Put(0x128, p.Base() + 0x301);
        }
        const auto got = Zeph::ReadGameMemoryParams(p.Base(), &Readable, &p);
        EXPECT_EQ(got.flexible_size, c.expected.flexible_size) << c.what;
        EXPECT_EQ(got.extended1, c.expected.extended1) << c.what;
        EXPECT_EQ(got.extended2, c.expected.extended2) << c.what;
    }
    // Pointers outside readable memory are not followed.
    Params p;
    p.Put(0, 0x48);
    // The address is not null but lies outside the buffer, so Readable refuses it and the default
    // of 512 MiB is expected.
    p.Put(0x40, 0x10);
    EXPECT_EQ(Zeph::ReadGameMemoryParams(p.Base(), &Readable, &p).flexible_size, 0x20000000u);
}

} // namespace
