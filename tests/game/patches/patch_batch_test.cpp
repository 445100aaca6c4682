/*
 * Runs batches of memory patches against a host buffer posing as a loaded executable, so that
 * refusals, writes and roll-back show up byte by byte. Records are built from a HostImage's
 * contents and go through Apply, which turns a thrown error into text to compare. Batches applied
 * above level zero also enter a process-wide registry, which its test clears before and after use.
 * The last test drives the settings snapshot through replaceable sources and puts the shared state
 * back when done.
 */
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "game/patches/memory_patch.h"

namespace {

using Zeph::Patches::MemoryPatch;
using Zeph::Patches::PatchImage;
using Bytes = std::vector<u8>;

// A host buffer as an executable image: a code segment [0x100, 0x200), a data segment
// [0x200, 0x280) and a dynamic table at 0x300 that is not loadable.
struct HostImage {
    std::vector<u8> memory = std::vector<u8>(0x400);
    int failing_write = -1; // the index of the one write that fails; negative: none
    int writes = 0;
    PatchImage image;

    HostImage() {
        // Each byte holds the low eight bits of its offset, so the bytes at 0x120 start with 0x20;
        // the registry test relies on this.
        for (std::size_t i = 0; i < memory.size(); ++i) {
            memory[i] = static_cast<u8>(i);
        }
        // The base address and the write callback both refer to this very object. A copied
        // HostImage would still patch the first one's memory, so pass it by reference.
        image.base = reinterpret_cast<u64>(memory.data());
        image.image_size = memory.size();
        // ELF program header fields: type (1 loadable, 2 dynamic), flags (5 read and execute, 6
        // read and write), file offset, two addresses, file size, memory size and alignment.
        image.headers = {{1, 5, 0, 0x100, 0x100, 0x100, 0x100, 0x4000},
                         {1, 6, 0, 0x200, 0x200, 0x80, 0x80, 0x4000},
                         {2, 6, 0, 0x300, 0x300, 0x40, 0x40, 8}};
        image.write = [this](u64 address, const void* bytes, u64 size) {
            // Roll-back writes are counted too. Just the one call with this index fails, so the
            // writes that undo a batch can succeed after it.
            if (writes++ == failing_write) {
                return false;
            }
            std::memcpy(reinterpret_cast<void*>(address), bytes, size);
            return true;
        };
    }
    Bytes At(u64 rva, std::size_t n) const { return Bytes(memory.begin() + rva, memory.begin() + rva + n); }
    // A record that finds the image's own bytes and writes 0xEE over them.
    MemoryPatch Over(u64 rva, std::size_t n) const { return {rva, At(rva, n), Bytes(n, 0xEE)}; }
};

// Returns the error text, or an empty string on success. Exceptions other than runtime_error pass
// through and fail the test.
std::string Apply(HostImage& h, const std::vector<MemoryPatch>& records, u32 level = 0) {
    try {
        Zeph::Patches::ApplyMemoryPatchesAt(h.image, records.data(), records.size(), "hooks", level);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

TEST(PatchBatch, RefusesUnsoundRecordsBeforeWritingAny) {
    const HostImage fresh;
    // Ranges are half-open: [0x110, 0x114) and [0x114, 0x118) touch without overlapping. 0x1FD + 4
    // = 0x201 crosses out of the code segment and is refused although the data segment begins
    // right there. The wrapping rva ends at 2 after overflow, so a bare comparison of the end
    // would accept it.
    struct Case {
        const char* name;
        std::vector<MemoryPatch> records;
        const char* error;
    } cases[] = {
        {"adjacent ranges", {fresh.Over(0x110, 4), fresh.Over(0x114, 4)}, ""},
        {"one shared byte", {fresh.Over(0x110, 4), fresh.Over(0x113, 4)}, "Overlapping patches"},
        {"ends one byte past the segment", {fresh.Over(0x1FD, 4)}, "Invalid patch range"},
        {"ends at the segment's end", {fresh.Over(0x1FC, 4)}, ""},
        {"only in the dynamic table", {fresh.Over(0x300, 4)}, "Invalid patch range"},
        {"in a data segment", {fresh.Over(0x210, 4)}, ""},
        {"empty expected bytes", {{0x110, {}, {}}}, "Invalid patch range"},
        {"replacement of another length", {{0x110, fresh.At(0x110, 2), {1, 2, 3}}}, "Invalid patch range"},
        {"rva that wraps", {{~u64{0} - 1, {1, 2, 3, 4}, {5, 6, 7, 8}}}, "Invalid patch range"},
        {"different bytes", {{0x120, {1, 2}, {3, 4}}}, "Patch original bytes do not match"},
        {"a bad record after a good one", {fresh.Over(0x110, 4), {0x120, {1, 2}, {3, 4}}},
         "Patch original bytes do not match"},
    };
    for (const Case& c : cases) {
        HostImage h;
        EXPECT_EQ(Apply(h, c.records), c.error) << c.name;
        // Comparing the whole buffer proves that a good record ahead of a bad one was not written
        // either.
        if (*c.error != '\0') {
            EXPECT_EQ(h.memory, fresh.memory) << c.name;
        } else {
            EXPECT_EQ(h.At(c.records[0].rva, c.records[0].expected.size()), c.records[0].replacement) << c.name;
        }
    }
}

TEST(PatchBatch, RefusesAnImageWithoutProgramHeaders) {
    HostImage h;
    h.image.headers.clear();
    EXPECT_EQ(Apply(h, {h.Over(0x110, 4)}), "Invalid patch range");
}

TEST(PatchBatch, FailedWriteRollsTheWholeBatchBack) {
    HostImage h;
    const HostImage fresh;
    const std::vector<MemoryPatch> records{h.Over(0x110, 4), h.Over(0x120, 4), h.Over(0x130, 4)};
    h.failing_write = 2; // the third write fails; the roll-back writes all three back
    EXPECT_EQ(Apply(h, records), "Patch range has no writable loader backing");
    EXPECT_EQ(h.memory, fresh.memory);
}

TEST(PatchBatch, LaterBatchPatchesOverAnEarlierOne) {
    HostImage h;
    ASSERT_EQ(Apply(h, {h.Over(0x110, 4)}), "");
    // Expected bytes are compared with what memory holds now, so the second batch must name the
    // 0xEE bytes left by the first.
    EXPECT_EQ(Apply(h, {{0x110, Bytes(4, 0xEE), {1, 2, 3, 4}}}), "");
    EXPECT_EQ(h.At(0x110, 4), (Bytes{1, 2, 3, 4}));
}

TEST(PatchBatch, ValuePatchesAreLittleEndian) {
    std::vector<MemoryPatch> list;
    // 1920 is 0x0780 and 3840 is 0x0F00, hence 80 07 and 00 0F in memory order.
    Zeph::Patches::AddValuePatch(list, 0x1F0C6C, 1920, 3840, 2);
    Zeph::Patches::AddValuePatch(list, 0xDB, 0xB0000000u, 0x76000000u, 4);
    // A size of zero still appends a record, with empty byte lists; it is refused when applied.
    Zeph::Patches::AddValuePatch(list, 0x10, 1, 2, 0);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].expected, (Bytes{0x80, 0x07}));
    EXPECT_EQ(list[0].replacement, (Bytes{0x00, 0x0F}));
    EXPECT_EQ(list[1].expected, (Bytes{0x00, 0x00, 0x00, 0xB0}));
    HostImage h;
    EXPECT_EQ(Apply(h, {list[2]}), "Invalid patch range");
}

TEST(PatchBatch, RegistryListsWhatWasAppliedAboveLevelZero) {
    using Lookup = const Zeph::Patches::AppliedPatch* (*)(u64*);
    // dlsym finds the function only under its unmangled name in the dynamic symbol table, so the
    // test binary has to export it.
    const auto lookup = reinterpret_cast<Lookup>(dlsym(RTLD_DEFAULT, "zeph_patches"));
    ASSERT_NE(lookup, nullptr);
    Zeph::Patches::ClearAppliedPatchesForTest();
    HostImage h;
    ASSERT_EQ(Apply(h, {h.Over(0x110, 4)}, 0), "");
    // A nonzero start shows that the lookup itself stores the count, even when it returns null.
    u64 count = 99;
    EXPECT_EQ(lookup(&count), nullptr);
    EXPECT_EQ(count, 0u);

    ASSERT_EQ(Apply(h, {}, 1), ""); // an empty batch adds nothing
    ASSERT_EQ(Apply(h, {h.Over(0x120, 2), h.Over(0x130, 3)}, 1), "");
    const Zeph::Patches::AppliedPatch* entries = lookup(&count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(entries[0].rva, 0x120u);
    EXPECT_EQ(entries[1].size, 3u);
    EXPECT_EQ(entries[1].replacement[0], 0xEE);
    EXPECT_EQ(entries[0].expected[0], 0x20);
    EXPECT_STREQ(entries[1].label, "hooks");
    Zeph::Patches::ClearAppliedPatchesForTest();
}

} // namespace

#include "game/patches/extras.h"

namespace {

TEST(SettingsSnapshot, RefusesOutOfRangeValuesAndSavesSwitchesAsOneOrZero) {
    struct Case {
        u32 vibration;
        u32 style;
        bool saved;
    } cases[] = {{101, 0, false}, {100, 4, false}, {100, 3, true}, {0, 0, true}};
    for (const Case& c : cases) {
        int saves = 0;
        Zeph::Patches::LiveExtras written;
        Zeph::Patches::LiveExtrasSources sources;
        sources.vibration = [&] { return c.vibration; };
        sources.prompt_style = [&] { return c.style; };
        sources.save = [&](const Zeph::Patches::LiveExtras& live) {
            ++saves;
            written = live;
        };
        Zeph::Patches::SetLiveExtrasSources(std::move(sources));
        // Neither 0 nor 1, to show that a nonzero switch is saved as 1.
        Zeph::Patches::LiveFlags[3] = 2;
        std::string error;
        try {
            Zeph::Patches::SaveSettingsSnapshot();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(saves, c.saved ? 1 : 0) << c.vibration;
        EXPECT_EQ(error, c.saved ? "" : "Invalid extras configuration") << c.vibration;
        if (c.saved) {
            EXPECT_EQ(written.flags[3], 1);
            EXPECT_EQ(written.vibration, c.vibration);
        }
    }
    Zeph::Patches::LiveFlags[3] = 0;
    // The sources capture locals of the loop by reference, so they must not stay installed after
    // it.
    Zeph::Patches::SetLiveExtrasSources({});
}

} // namespace
