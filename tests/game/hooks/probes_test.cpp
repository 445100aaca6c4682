/*
 * Exercises the diagnostic recorders: the allocation trace, the shadow and draw logs with their
 * capture files, and the light log. Hooks put records into rings, and a writer thread drains a
 * ring into a file that starts with an eight-byte magic followed by records of fixed size.
 * RunWriter starts such a writer, stops it and returns the file's bytes. The rings live as long as
 * the process and keep records from earlier tests, so tests take the claim count beforehand or
 * search by record kind rather than assume an empty ring.
 */
#include <atomic>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "game/hooks/fake_game.h"
#include "game/patches/draw_log.h"
#include "game/patches/hooks.h"
#include "game/patches/light_log.h"
#include "game/patches/probes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace Zeph::Probes;
using TestSupport::FakeGame;

std::vector<u8> ReadFile(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty vector, so callers check the size before they
    // look at the contents.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a writer and stops it: its last pass, once stopped, writes the ring's records so far.
std::vector<u8> RunWriter(void (*body)(std::stop_token, const std::filesystem::path&), const TestSupport::TempDir& dir) {
    const std::filesystem::path path = dir.path() / "capture.bin";
    std::filesystem::remove(path);
    {
        // The block matters: at its end the jthread's destructor requests the stop and joins, so
        // the file is complete before it is read.
        std::jthread writer([&](std::stop_token stop) { body(stop, path); });
    }
    return ReadFile(path);
}

struct Traced {
    u64 address, allocator;
    u32 size, caller, thread;
};
std::vector<Traced> g_traced;

TEST(AllocationTrace, RoundsAndAlignsAndTracesOnlyWhenAsked) {
    FakeGame game;
    const u64 allocator = game.Object(16);
    const u64 base = game.Object(0x1000);
    // The allocator is two words, the offset used so far and the base address. Starting at offset
    // 1 forces the first allocation to round up.
    FakeGame::Put<u64>(allocator, 0, 1);
    FakeGame::Put<u64>(allocator, 8, base);
    std::atomic<u32> flags{0x01}; // bit 4 clear: no trace
    LiveBoomFlags = &flags;
    g_traced.clear();
    AllocationRecords = [](u64 address, u64 allocator, u32 size, u32 caller, u32 thread) {
        g_traced.push_back({address, allocator, size, caller, thread});
    };
    // Offset 1 rounds up to 4 although only 2 was asked for, and 5 bytes round up to 8, which
    // leaves the offset at 12.
    EXPECT_EQ(TracedBumpAllocate3(allocator, 5, 2), base + 4); // 4-byte boundary, 8 bytes taken
    EXPECT_EQ(FakeGame::Get<u64>(allocator, 0), 12u);
    // Offset 12 rounds up to 16 and the single byte takes 4, so the next allocation starts at 20.
    EXPECT_EQ(TracedBumpAllocate4(allocator, 0, 1, 16), base + 16);
    EXPECT_TRUE(g_traced.empty());

    // Sets bit 4, which turns the trace on. The hook reads the flags on every call, so the change
    // takes effect at once.
    flags = 0x11;
    const auto from_game = game.CallFrom(0x1234, &TracedBumpAllocate3);
    EXPECT_EQ(from_game(allocator, 6, 4), base + 20);
    ASSERT_EQ(g_traced.size(), 1u);
    EXPECT_EQ(g_traced[0].address, base + 20);
    EXPECT_EQ(g_traced[0].allocator, allocator);
    EXPECT_EQ(g_traced[0].size, 8u);
    // The caller is recorded as the call's offset in the game plus 0x1000000.
    EXPECT_EQ(g_traced[0].caller, 0x1234u + 0x1000000);
    EXPECT_NE(g_traced[0].thread, 0u);
    AllocationRecords = nullptr;
    // The flags are a local variable, so the global pointer to them is cleared before the test
    // returns.
    LiveBoomFlags = nullptr;
}

TEST(CaptureWriters, TheStopJoinsEveryWriterAndNamesTheFilesTheyWrote) {
    TestSupport::TempDir dir;
    static std::atomic<int> stopped{0};
    stopped = 0;
    // Writes its text only after the stop request. Finding "done" in the file therefore shows that
    // StopCaptureWriters waited for the writer to finish. The counter is static because a lambda
    // passed as a function pointer cannot capture.
    const auto body = [](std::stop_token stop, const std::filesystem::path& path) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::fputs("done", f);
        std::fclose(f);
        ++stopped;
    };
    StartCaptureWriter(body, dir.path() / "a.bin");
    StartCaptureWriter(body, dir.path() / "b.bin");
    const std::vector<std::filesystem::path> files = StopCaptureWriters();
    EXPECT_EQ(stopped.load(), 2) << "joined before the files are named";
    EXPECT_EQ(files, (std::vector<std::filesystem::path>{dir.path() / "a.bin", dir.path() / "b.bin"}));
    EXPECT_EQ(TestSupport::TempDir::Read(files[1]), "done");
    EXPECT_TRUE(StopCaptureWriters().empty()) << "each writer is stopped once";
}

TEST(ShadowCapture, WritesTheMagicAndSixtyFourByteRecordsInClaimOrder) {
    FakeGame game;
    TestSupport::TempDir dir;
    EnableShadowCapture();
    const u64 first = ShadowRing().Claims();
    const std::string path = "/app0/EXEC/WAD/PS4_LE/RATHERLONG.WAD"; // 36 characters
    NoteWadOpen(path);
    ZephTrampoline_ShadowProbe4 = reinterpret_cast<u64>(+[](u64, u64, u64, u64, u64, u64) -> u64 { return 0; });
    // The third argument is wider than 32 bits on purpose: the record keeps the low half, 0xCC.
    ShadowProbe4(0xA, 0xB, 0x1234'0000'00CC, 0, 0, 0);
    const std::vector<u8> file = RunWriter(&ShadowWriter, dir);
    ASSERT_GE(file.size(), 8u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "ZEPHSHD1");
    EXPECT_EQ((file.size() - 8) % 64, 0u);
    // The earlier tests' records come first; ours are the last two before the writer's samples.
    std::vector<ShadowRecord> records((file.size() - 8) / 64);
    // What follows the magic is copied straight over the record type, so its layout in memory is
    // also the file's format.
    std::memcpy(records.data(), file.data() + 8, file.size() - 8);
    ASSERT_GE(ShadowRing().Claims() - first, 2u);
    const auto wad = std::find_if(records.begin(), records.end(), [](const ShadowRecord& r) { return r.kind == 6; });
    ASSERT_NE(wad, records.end());
    // A record keeps the last 31 characters and a terminator. Of these 36 the first five, "/app0",
    // are dropped, so the end with the file name survives.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wad->data)), path.substr(path.size() - 31));
    // The probe was called right after the file note, so claim order puts its record next.
    const auto probe = wad + 1;
    ASSERT_NE(probe, records.end());
    EXPECT_EQ(probe->kind, 4u);
    EXPECT_EQ(probe->a32, 0xCCu);
    EXPECT_EQ(probe->a, 0xAu);
    EXPECT_EQ(probe->b, 0xBu);
    EXPECT_GE(probe->time, wad->time);
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const ShadowRecord& r) { return r.kind == 7; }));
}

// A command buffer of the game in its command memory: one chunk, the write position behind the
// packets the test puts there.
struct CommandBuffer {
    // Sets up the fields the draw log reads: the command memory's start and size in the game, the
    // chunk at 0 and 0x40 of the object, and the write position at 0x10. Packets start behind the
    // chunk's first word. Each construction points the game's command memory at its own chunk,
    // which matters when a test makes several.
    explicit CommandBuffer(FakeGame& game) {
        object = game.Object(0x300);
        chunk = game.Object(0x1000);
        game.At<u64>(0x1a79080) = chunk;
        game.At<u64>(0x1a79088) = 0x1000;
        FakeGame::Put<u64>(object, 0, chunk);
        FakeGame::Put<u64>(object, 0x40, chunk);
        FakeGame::Put<u32>(chunk, 0, 0x3F0);
        write = chunk + 4;
        FakeGame::Put<u64>(object, 0x10, write);
    }
    void Dwords(std::initializer_list<u32> words) {
        for (const u32 w : words) {
            FakeGame::Put<u32>(write, 0, w);
            write += 4;
        }
        // The write position is published after the words are in place, as RecordDraw finds the
        // end of the packets through it.
        FakeGame::Put<u64>(object, 0x10, write);
    }
    u64 object, chunk, write;
};

// A type 3 packet header: the top two bits set, the count from bit 16 and the opcode from bit 8.
// The count is one less than the number of words that follow, so Type3(0x76, 1) is 0xC0017600 and
// has two words behind it.
u32 Type3(u8 opcode, u32 count) { return 0xC0000000u | (count << 16) | (u32{opcode} << 8); }

TEST(DrawLog, ShadowsTheRegistersTheGameSetBeforeEachDraw) {
    FakeGame game;
    ResetDrawShadowsForTest();
    CommandBuffer cb(game);
    // SH registers 607 and 608 (the second is past the shadow), SH 12 (pixel user data 0).
    cb.Dwords({Type3(0x76, 2), 607, 0x607, 0x608, Type3(0x76, 1), 12, 0xDA7A, Type3(0x69, 1), 142, 0xC7});
    const u64 packet = cb.write;
    cb.Dwords({Type3(0x27, 6), 0, 0, 0, 0, 0, 0, 0});
    const u64 first = DrawLogRing().Claims();
    // The 8 is the packet's length in words, one header and seven behind it. The packet is looked
    // for that far back from the write position.
    RecordDraw(cb.object, 1, 8, 0x27);
    // The next draw finds no packet where it expects one.
    cb.Dwords({0x1000, 0x1000, 0x1000});
    RecordDraw(cb.object, 1, 8, 0x27);
    // Eight words back from the new write position now lies inside the earlier packet, where there
    // is no header. The draw is still recorded, with flag 2 and the write position in place of a
    // packet address.
    ASSERT_EQ(DrawLogRing().Claims(), first + 2);
    DrawLogRecord r[2];
    for (int i = 0; i < 2; ++i) {
        DrawLogRingType::Record bytes;
        ASSERT_EQ(DrawLogRing().Read(first + i, bytes), DrawLogRingType::Take::Ready);
        std::memcpy(&r[i], bytes.data(), sizeof(DrawLogRecord));
    }
    EXPECT_EQ(r[0].packet, packet);
    EXPECT_EQ(r[0].flags, 0u);
    EXPECT_EQ(r[0].user[0][0], 0xDA7Au);
    // Bit n of a written mask stands for entry n, so a register holding zero can be told from one
    // never set.
    EXPECT_EQ(r[0].user_written[0], 1u);
    EXPECT_EQ(r[0].context[0], 0xC7u);
    EXPECT_EQ(r[0].context_written, 1u);
    EXPECT_EQ(r[1].packet, cb.write);
    EXPECT_EQ(r[1].flags, 2u);
}

TEST(DrawLog, ARegisterRunPastTheShadowKeepsItsRegistersBelow608) {
    FakeGame game;
    ResetDrawShadowsForTest();
    CommandBuffer cb(game);
    // SH 590 to 608 in one packet: 590 and 591 are compute user data 14 and 15, 608 is dropped;
    // the packet after it is read from where this one ends.
    cb.Dwords({Type3(0x76, 19), 590});
    // The count of 19 covers the first register number and the 19 values for 590 to 608.
    for (u32 reg = 590; reg <= 608; ++reg) {
        cb.Dwords({0x1000 + reg});
    }
    cb.Dwords({Type3(0x76, 1), 576, 0xF00D});
    cb.Dwords({Type3(0x15, 5), 0, 0, 0, 0, 0, 0});
    const u64 first = DrawLogRing().Claims();
    RecordDraw(cb.object, 3, 7, 0x15);
    DrawLogRingType::Record bytes;
    ASSERT_EQ(DrawLogRing().Read(first, bytes), DrawLogRingType::Take::Ready);
    DrawLogRecord r;
    std::memcpy(&r, bytes.data(), sizeof(r));
    EXPECT_EQ(r.kind, 3u);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.user[1][0], 0xF00Du);
    EXPECT_EQ(r.user[1][14], 0x1000u + 590);
    EXPECT_EQ(r.user[1][15], 0x1000u + 591);
    // Compute user data starts at register 576, so 576, 590 and 591 are entries 0, 14 and 15, and
    // their bits make 0xC001.
    EXPECT_EQ(r.user_written[1], 0xC001u);
    EXPECT_EQ(r.user_written[0], 0u) << "a dispatch fills the compute fields only";
}

TEST(DrawLog, TheWriterEndsWithTheNumberLostToLaps) {
    FakeGame game;
    TestSupport::TempDir dir;
    ResetDrawShadowsForTest();
    CommandBuffer cb(game);
    cb.Dwords({Type3(0x2D, 3), 0, 0, 0, 0});
    // More than a ring of draws before the writer starts.
    for (int i = 0; i < 32768 + 100; ++i) {
        // The same packet can be recorded again and again, because RecordDraw does not move the
        // write position. The ring holds 32768 records, so at least 100 are overwritten.
        RecordDraw(cb.object, 2, 5, 0x2D);
    }
    const std::vector<u8> file = RunWriter(&DrawLogWriter, dir);
    ASSERT_GE(file.size(), 8u + 320);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "ZEPHDRW1");
    EXPECT_EQ((file.size() - 8) % 320, 0u);
    DrawLogRecord closing;
    std::memcpy(&closing, file.data() + file.size() - 320, 320);
    EXPECT_EQ(closing.kind, 5u);
    // The closing record carries the number of lost records in its packet field. It is worked out
    // from all claims, because earlier tests have used the same ring.
    EXPECT_EQ(closing.packet, DrawLogRing().Claims() - 32768);
    EXPECT_EQ((file.size() - 8) / 320 - 1, 32768u);
}

TEST(DrawLog, AFifthCommandBufferTakesTheOldestSlot) {
    FakeGame game;
    ResetDrawShadowsForTest();
    std::vector<CommandBuffer> buffers;
    for (int i = 0; i < 5; ++i) {
        buffers.emplace_back(game);
    }
    // Each buffer's chunk sits in the command memory of the last one made: give them all one area.
    game.At<u64>(0x1a79080) = buffers[0].chunk;
    // Covers everything from the first chunk to the end of the fifth, which relies on the chunks
    // having rising addresses.
    game.At<u64>(0x1a79088) = buffers[4].chunk + 0x1000 - buffers[0].chunk;
    // The header, register number and value land at 4, 8 and 12 in the chunk. The later write at
    // chunk + 4 with offset 8 thus replaces the value 0x11 and nothing else.
    buffers[0].Dwords({Type3(0x76, 1), 12, 0x11});
    for (int i = 0; i < 5; ++i) {
        buffers[i].Dwords({Type3(0x2D, 3), 0, 0, 0, 0});
        // Buffers 0 to 3 fill the four slots, and buffer 4 takes the one that buffer 0 got first.
        RecordDraw(buffers[i].object, 2, 5, 0x2D);
    }
    // The first buffer's slot went to the fifth: its shadow starts again from its first chunk and
    // sees the register value as the chunk holds it now (a kept slot would not read it again).
    FakeGame::Put<u32>(buffers[0].chunk + 4, 8, 0x22);
    buffers[0].Dwords({Type3(0x2D, 3), 0, 0, 0, 0});
    const u64 claim = DrawLogRing().Claims();
    RecordDraw(buffers[0].object, 2, 5, 0x2D);
    DrawLogRingType::Record bytes;
    ASSERT_EQ(DrawLogRing().Read(claim, bytes), DrawLogRingType::Take::Ready);
    DrawLogRecord r;
    std::memcpy(&r, bytes.data(), sizeof(r));
    EXPECT_EQ(r.user[0][0], 0x22u) << "shadowed again from the chunk's start";
    EXPECT_EQ(r.flags, 0u);
}

u64 Found(u64, u64, u64, u64, u64, u64, __m128) { return 1; }
u64 TooMany(u64, u64, u64, u64, u64, u64, __m128) { return 9; }

TEST(LightLog, ASituationIsLoggedOnceWithTheLightsNearIt) {
    FakeGame game;
    ResetLightLogForTest();
    ZephTrampoline_LightQueryLog = reinterpret_cast<u64>(&Found);
    const u64 lights = game.Object(80 * 2);
    // Radius 10 against the sphere's 5: listed up to 10 + 5 + 40 = 55 away.
    FakeGame::Put<f32>(lights, 0, 55.0f);
    // A light takes 80 bytes, with its position at the start and its radius at 12. The second
    // light is 0.01 beyond the limit, so it must be left out.
    FakeGame::Put<f32>(lights, 12, 10.0f);
    FakeGame::Put<f32>(lights + 80, 0, 55.01f);
    FakeGame::Put<f32>(lights + 80, 12, 10.0f);
    const __m128 sphere = _mm_setr_ps(0, 0, 0, 5);
    TestSupport::LogCapture log;
    // The same query three times, as in three frames, may log only once.
    for (int frame = 0; frame < 3; ++frame) {
        LightQueryLog(4, 1, lights, 2, 0, 0, sphere);
    }
    const std::vector<std::string> lines = log.TakeLines();
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Lights query"); }),
              1) << ::testing::PrintToString(lines);
    const std::string all = ::testing::PrintToString(lines);
    EXPECT_NE(all.find("light 0 pos 55.0"), std::string::npos) << all;
    EXPECT_EQ(all.find("light 1 pos"), std::string::npos) << all;

    // Nine lights or more, or no light array: nothing.
    ZephTrampoline_LightQueryLog = reinterpret_cast<u64>(&TooMany);
    // The second argument differs from the logged call's in both calls, so an empty log cannot be
    // explained by the situation having been seen before.
    LightQueryLog(4, 2, lights, 2, 0, 0, sphere);
    ZephTrampoline_LightQueryLog = reinterpret_cast<u64>(&Found);
    LightQueryLog(4, 3, 0, 2, 0, 0, sphere);
    EXPECT_TRUE(log.TakeLines().empty());
}

TEST(LightLog, AChunkOfNineLightsHasNoLightParts) {
    FakeGame game;
    ResetLightLogForTest();
    static u64 list;
    list = game.Object(0x200);
    ZephTrampoline_LightChunkLog = reinterpret_cast<u64>(+[](u64, u64, u64, u64, u64, u64, u64) { return list; });
    const u64 chunk = game.Object(0xc0);
    FakeGame::Put<u16>(chunk, 0xa8, 1);
    const u64 spheres = game.Object(16);
    const u64 visible = game.Object(8);
    FakeGame::Put<u8>(visible, 0, 1);
    FakeGame::Put<u32>(list, 0, 0x40);
    FakeGame::Put<u32>(list, 4, 0x80);
    // Both counts log the summary line, but the parts for single lights appear only up to eight. A
    // capture made inside the loop keeps the two lines apart.
    for (const u32 lights : {9u, 8u}) {
        FakeGame::Put<u32>(list, 16, lights);
        TestSupport::LogCapture log;
        LightChunkLog(0, 0, chunk, spheres, visible, 0, 0);
        const std::string line = log.Take();
        EXPECT_NE(line.find(fmt::format("objects 1 visible 1 chunk sphere 0.0 0.0 0.0 r 0.0 lights {}/0/0", lights)),
                  std::string::npos)
            << line;
        EXPECT_EQ(line.find("chunk light 0") != std::string::npos, lights == 8) << line;
    }
}

TEST(LightLog, SeenKeysTakeSixteenSlotsAndDropTheRest) {
    ResetLightLogForTest();
    const u64 base = u64{1} << 63;
    for (u64 i = 0; i < 16; ++i) {
        // The low bits decide the starting slot and the shifted part makes the keys different, so
        // these 16 fill slots 7 to 22.
        EXPECT_TRUE(InsertSeenKey(base | (i << 16) | 7)) << i; // all start at slot 7
    }
    // A seventeenth key from slot 7 finds all sixteen of its slots taken and is dropped. It
    // returns false just like a key already seen, so the caller does not log it.
    EXPECT_FALSE(InsertSeenKey(base | (16 << 16) | 7));
    EXPECT_FALSE(InsertSeenKey(base | (3 << 16) | 7)) << "seen";
    // Starting at 8, slot 23 is the sixteenth and last one tried, so the key only just fits.
    EXPECT_TRUE(InsertSeenKey(base | (99ull << 16) | 8)); // the first free slot from 8 is 23
}

} // namespace
