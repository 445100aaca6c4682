/*
 * Two hooks work as a pair on the game's occlusion queries. The first copies a query list before
 * the original issues new ones; the second walks the game's chain of objects, finds each one in
 * that copy, and writes its sample count into the object before the original runs. The position in
 * the copied list also selects the result record, so the snapshot has to come before the fill. A
 * small history supplies the last count when a record is not ready.
 */
#include "game/patches/occlusion.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "game/patches/game_memory.h"
#include "game/patches/hooks.h"

namespace Zeph::Patches {

namespace {

constexpr u64 kParityWord = 0x3cd788;
constexpr u64 kListCounts = 0x46a8f0;
constexpr u64 kLists = 0x46a900;
constexpr u64 kChainHead = 0x46a8d0;
constexpr u64 kResultTable = 0x46a8e8;
constexpr u32 kListEntries = 32;
constexpr std::size_t kHistoryLimit = 64;

// Mirrors the game's 16-byte entry, since whole lists are copied into it with memcpy.
struct ListEntry {
    u64 key;
    u16 query;
    u8 unused[6];
};
static_assert(sizeof(ListEntry) == 16);

// The game's thread that owns the queries is the only caller.
u32 g_list = 0;
u32 g_count = 0;
ListEntry g_snapshot[kListEntries];
std::deque<OcclusionCount> g_history;

// The record's sample count; false while the renderer has not written it.
bool SampleCount(u64 record, u32& out) {
    const u64 first_begin = Field<u64>(record, 0);
    const u64 first_end = Field<u64>(record, 8);
    if (first_begin == 0 || first_end == 0) {
        return false;
    }
    u64 sum = 0;
    for (u32 pair = 0; pair < 8; ++pair) {
        sum += Field<u64>(record, 16 * pair + 8) - Field<u64>(record, 16 * pair);
    }
    // The object's field has 16 bits: without the clamp, a sum of 0x10000 would be stored as 0.
    out = sum >= 0xFFFF ? 0xFFFF : static_cast<u32>(sum);
    return true;
}

using Call3 = u64 (*)(u64, u64, u64);
using Call2 = u64 (*)(u64, u64);

} // namespace

u64 SnapshotOcclusionQueries(u64 a0, u64 a1, u64 a2) {
    // Picks the list opposite to the parity bit: an even word selects list 1, an odd one list 0.
    const u32 list = (*GameAt<u32>(kParityWord) & 1) ^ 1;
    const u32 n = GameAt<u32>(kListCounts)[list];
    // Caps the copy at the snapshot's 32 entries, whatever count the game holds.
    const u32 count = std::min(n, kListEntries);
    if (n != 0) {
        std::memcpy(g_snapshot, GameAt<u8>(kLists + list * kListEntries * sizeof(ListEntry)),
                    count * sizeof(ListEntry));
    }
    g_list = list;
    g_count = count;
    return reinterpret_cast<Call3>(ZephTrampoline_SnapshotOcclusionQueries)(a0, a1, a2);
}

u64 FillOcclusionResults(u64 a0, u64 a1) {
    const u64 table = *GameAt<u64>(kResultTable);
    if (a1 == 0 && *GameAt<u64>(kChainHead) != 0 && table != 0 && g_count != 0) {
        for (u64 object = *GameAt<u64>(kChainHead); object != 0; object = Field<u64>(object, 0x58)) {
            const u64 key = Field<u64>(object, 0x40);
            const u16 query = Field<u16>(object, 0x48);
            u32 i = 0;
            while (i < g_count && (g_snapshot[i].key != key || g_snapshot[i].query != query)) {
                ++i;
            }
            // An object whose key and query are not in the snapshot keeps its field as it was.
            if (i == g_count) {
                continue;
            }
            auto entry = std::find_if(g_history.begin(), g_history.end(), [&](const OcclusionCount& e) {
                return e.key == key && e.query == query;
            });
            u32 count = 0;
            // Each list owns 4096 bytes of results, 32 records of 128: list 1, entry 3 lies at
            // 4096 + 384 = 4480.
            if (SampleCount(table + u64{g_list} * 4096 + u64{i} * 128, count)) {
                if (entry == g_history.end()) {
                    if (g_history.size() == kHistoryLimit) {
                        g_history.pop_front();
                    }
                    g_history.push_back({key, query, 0});
                    // Fetched again because push_back invalidates a deque's iterators.
                    entry = std::prev(g_history.end());
                }
                entry->count = count;
            }
            // Reached with an older count too when the record is not ready; with no history, the
            // object is left alone.
            if (entry != g_history.end()) {
                SetField<u16>(object, 0x54, static_cast<u16>(entry->count));
            }
        }
    }
    return reinterpret_cast<Call2>(ZephTrampoline_FillOcclusionResults)(a0, a1);
}

std::size_t OcclusionHistorySizeForTest() { return g_history.size(); }

// The snapshot's contents may stay, since a count of 0 keeps them from being read.
void ResetOcclusionForTest() {
    g_list = 0;
    g_count = 0;
    g_history.clear();
}

} // namespace Zeph::Patches
